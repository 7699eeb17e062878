/*
 * Turns rule records and profile output of netsh into the rows and states that the listings
 * return, without running netsh itself. Each converter walks the records in order, drops those
 * that do not fit and copies fields of the rest. Direction, action and yes/no words go through
 * shared helpers, as netsh prints them in the language of the system. The port tests come in two
 * kinds: one compares whole list elements, the other also understands ranges.
 */
#include "firewall/listing_netsh.h"

#include <algorithm>

#include "firewall/names.h"
#include "util/text.h"

namespace qvx {

namespace {

// Changes ASCII letters only; bytes of other UTF-8 text pass through as they are.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A local-port text of numbers, lists and ranges: digits, blanks, "," and "-" only, with
// at least one digit.
bool numericPorts(std::string_view s) {
  // The flag turns away text without a number, such as "" or "-". "80, 5000-5010" passes, "RPC"
  // does not.
  bool digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9')
      digit = true;
    else if (c != ' ' && c != '\t' && c != ',' && c != '-')
      return false;
  }
  return digit;
}

// Compares whole elements as text: "8080,443" does not hold "80", and "5000-5010" does not hold
// "5005". portListHolds is the one that reads ranges.
bool listHoldsPort(std::string_view ports, const std::string& port) {
  for (const auto& e : splitAll(ports, ','))
    if (trimSpace(e) == port) return true;
  return false;
}

}  // namespace

std::vector<FwRule> fwRulesFromRecords(const std::vector<RuleRecord>& records) {
  std::vector<FwRule> out;
  for (const auto& r : records) {
    std::string proto = upper(recordField(r, "proto"));
    std::string port(trimSpace(recordField(r, "localport")));
    if (!netIsIn(recordField(r, "dir")) || !netIsAllow(recordField(r, "action"))) continue;
    if (proto != "TCP" && proto != "UDP") continue;
    // A rule for any port names no port to list, so it is left out, as are port words that are not
    // numbers.
    if (netIsAny(port) || !numericPorts(port)) continue;
    out.push_back(FwRule{recordField(r, "name"), recordField(r, "group"), recordField(r, "profile"),
                         proto, port, yesNo(recordField(r, "enabled"))});
  }
  return out;
}

OrderedJson banRulesFromRecords(const std::vector<RuleRecord>& records) {
  OrderedJson out;  // null until the first row
  for (const auto& r : records) {
    std::string name = recordField(r, "name");
    if (!name.starts_with(kBanRulePrefix)) continue;
    // Filled key by key into room for all: thousands of rows are built per listing.
    OrderedJson row = OrderedJson::object();
    // Eight is the number of keys set below. Ordered JSON keeps an object as a vector of pairs, so
    // a ninth key would make each row reallocate.
    row.get_ref<OrderedJson::object_t&>().reserve(8);
    // Action and direction are fixed text, not read from the record: the name prefix alone decides
    // that a record is a ban rule. Keys come out in the order they are set here.
    row["action"] = "Block";
    row["dir"] = "Inbound";
    row["enabled"] = yesNo(recordField(r, "enabled"));
    row["group"] = recordField(r, "group");
    row["name"] = std::move(name);
    row["port"] = recordField(r, "localport");
    row["profile"] = recordField(r, "profile");
    row["remote"] = recordField(r, "remoteip");
    out.push_back(std::move(row));
  }
  return out;
}

RowList banListFromRules(const RowList& banRules) {
  RowList out;
  // A null listing, meaning no rows, gives null back.
  if (!banRules.is_array()) return out;
  for (const auto& row : banRules) {
    std::string name = row.value("name", "");
    std::string ip = name.starts_with(kBanRulePrefix) ? name.substr(kBanRulePrefix.size()) : name;
    out.push_back(Json{{"ip", ip}, {"name", name}});
  }
  return out;
}

std::vector<bool> profileStateLines(std::string_view output) {
  std::vector<bool> states;
  for (const auto& raw : splitAll(output, '\n')) {
    std::string_view line = trimSpace(raw);
    // Lowercasing ASCII keeps the byte length, so an offset found in the lowered text also fits
    // the original line.
    std::string lower = toLowerAscii(line);
    size_t word = 0;
    if (lower.starts_with("状态"))
      word = std::string_view("状态").size();
    else if (lower.starts_with("state"))
      word = std::string_view("state").size();
    else
      continue;
    std::string_view value = trimSpace(line.substr(word));
    // Strips colons and blanks in any order and number. The full-width colon is several bytes in
    // UTF-8, so it is matched and removed as a whole.
    for (;;) {
      if (value.starts_with(":") || value.starts_with(" ") || value.starts_with("\t"))
        value.remove_prefix(1);
      else if (value.starts_with("："))
        value.remove_prefix(std::string_view("：").size());
      else
        break;
    }
    states.push_back(yesNo(value));
  }
  return states;
}

std::vector<ProfileState> profileStatesFromOutput(std::string_view output) {
  std::vector<bool> states = profileStateLines(output);
  std::vector<ProfileState> out;
  const char* names[] = {"Domain", "Private", "Public"};
  // States are matched to profiles by position, in the order netsh prints them. A missing one
  // reads as off: two lines "on" give Public=false, which is why netshReadProfiles also counts the
  // lines.
  for (size_t i = 0; i < 3; ++i) out.push_back({names[i], i < states.size() && states[i]});
  return out;
}

std::vector<std::string> allowRulesForPort(const std::vector<RuleRecord>& records, int64_t port,
                                           std::string_view excludePrefix) {
  std::vector<std::string> out;
  std::string portText = std::to_string(port);
  for (const auto& r : records) {
    std::string name = recordField(r, "name");
    if (name.empty() || !netIsIn(recordField(r, "dir")) || !netIsAllow(recordField(r, "action")) ||
        !yesNo(recordField(r, "enabled")))
      continue;
    // The test for empty is needed because every name starts with the empty prefix, which would
    // exclude all rules.
    if (!excludePrefix.empty() && name.starts_with(excludePrefix)) continue;
    std::string proto = upper(trimSpace(recordField(r, "proto")));
    std::string localPort = recordField(r, "localport");
    // An any-port rule counts when its protocol is TCP or any. One for UDP does not, nor does a
    // record without a protocol.
    bool anyPort = !proto.empty() && netIsAny(localPort) && (proto == "TCP" || netIsAny(proto));
    if (anyPort || listHoldsPort(localPort, portText)) out.push_back(name);
  }
  return out;
}

std::vector<PortRule> portRulesFromRecords(const std::vector<RuleRecord>& records, int64_t port) {
  std::vector<PortRule> out;
  std::string portText = std::to_string(port);
  for (const auto& r : records) {
    std::string name = recordField(r, "name");
    // Disabled and blocking rules are kept, with their state and action in the row. Rules for any
    // port do not name this one and are dropped.
    if (name.starts_with(kBanRulePrefix) || !netIsIn(recordField(r, "dir")) ||
        !listHoldsPort(recordField(r, "localport"), portText))
      continue;
    out.push_back(
        PortRule{std::move(name), recordField(r, "action"), yesNo(recordField(r, "enabled"))});
  }
  return out;
}

bool portListHolds(std::string_view ports, int64_t port) {
  for (auto element : splitAll(ports, ',')) {
    std::string_view e = trimSpace(element);
    if (e == std::to_string(port)) return true;
    size_t dash = e.find('-');
    // A range needs something before its dash. For "5000-5010" the dash is at 4, low is 5000 and
    // high 5010, both included, so 5005 is held. An element that does not parse is passed over and
    // the next one tried.
    if (dash == std::string_view::npos || dash == 0) continue;
    long long low = 0, high = 0;
    if (parseInt64(trimSpace(e.substr(0, dash)), low) &&
        parseInt64(trimSpace(e.substr(dash + 1)), high) && low <= port && port <= high)
      return true;
  }
  return false;
}

std::string profileStatesLine(const std::vector<ProfileState>& profiles) {
  std::string line;
  // The separator goes before every entry but the first, so an empty list gives an empty line.
  for (size_t i = 0; i < profiles.size(); ++i)
    line += (i ? ", " : "") + profiles[i].name + "=" + (profiles[i].enabled ? "true" : "false");
  return line;
}

}  // namespace qvx
