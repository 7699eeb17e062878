// netsh advfirewall: rules, profile states and logging settings, printed as English or
// Simplified Chinese Windows prints them.
#include <algorithm>
#include <optional>
#include <utility>

#include "tools.h"

namespace winsim {

namespace {

const char* const kDashes =
    "----------------------------------------------------------------------";
// Column at which the values of a rule listing begin. The ICMP type and code table is indented by
// the same width so that it lines up with them.
const int kValueColumn = 38;

// --- texts ---

std::string okText() {
  return tr("Ok.", "确定。");
}

std::string noRulesMatch() {
  return tr("No rules match the specified criteria.", "没有与指定标准相匹配的规则。");
}

// The error helpers below all end here: the message goes to standard output, not to the error
// stream, and the exit code is 1.
int fail(Io& io, const std::string& text) {
  line(io.out, text);
  return 1;
}

int serviceUnavailable(Io& io) {
  return fail(io, netshServiceError());
}

int needsElevation(Io& io) {
  return fail(io, tr("The requested operation requires elevation (Run as administrator).",
                     "请求的操作需要提升(作为管理员运行)。"));
}

// Joins the words again with single blanks, so quotes and wider gaps from the command line do not
// reappear in the message.
int notFound(const Args& args, Io& io) {
  std::string cmd;
  for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
  return fail(io, tr("The following command was not found: ", "找不到下列命令: ") + cmd + ".");
}

int invalidValue(Io& io, const std::string& what) {
  // Real netsh follows these messages with the usage text of the command.
  return fail(io, what);
}

// --- arguments ---

struct Params {
  // Keeps the typed order and repeated keys. find returns the first match, whereas applySettings
  // walks the whole list, so there the last of several equal keys stands.
  std::vector<std::pair<std::string, std::string>> values;  // key lower-cased, value unquoted
  std::vector<std::string> words;                           // arguments without "="
  // The key must be given in lower case. The pointer leads into values and holds only as long as
  // this object is alive and unchanged. A key typed with nothing after "=" still gives a pointer,
  // to an empty string, and only an absent key gives null.
  const std::string* find(std::string_view key) const {
    for (const auto& [k, v] : values)
      if (k == key) return &v;
    return nullptr;
  }
};

Params parseParams(Args::const_iterator from, Args::const_iterator to) {
  Params p;
  for (auto it = from; it != to; ++it) {
    // Splits at the first "=", so the value may hold more of them: description=a=b gives the key
    // "description" and the value "a=b".
    size_t eq = it->find('=');
    if (eq == std::string::npos) {
      p.words.push_back(lower(*it));
      continue;
    }
    std::string value = it->substr(eq + 1);
    // Strips quotes only as a pair at both ends. The size test keeps a single quote character from
    // counting as both.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    p.values.emplace_back(lower(trim(it->substr(0, eq))), value);
  }
  return p;
}

// --- values as the firewall stores and prints them ---

std::optional<std::string> normDir(std::string_view v) {
  if (iequals(v, "in")) return "In";
  if (iequals(v, "out")) return "Out";
  return std::nullopt;
}

std::optional<std::string> normAction(std::string_view v) {
  if (iequals(v, "allow")) return "Allow";
  if (iequals(v, "block")) return "Block";
  if (iequals(v, "bypass")) return "Bypass";
  return std::nullopt;
}

std::optional<bool> normYesNo(std::string_view v) {
  if (iequals(v, "yes")) return true;
  if (iequals(v, "no")) return false;
  return std::nullopt;
}

std::optional<std::string> normEdge(std::string_view v) {
  if (iequals(v, "yes")) return "Yes";
  if (iequals(v, "no")) return "No";
  if (iequals(v, "deferapp")) return "Defer to application";
  if (iequals(v, "deferuser")) return "Defer to user";
  return std::nullopt;
}

// Puts the list into one fixed order and drops repeats, so "public,domain,public" gives
// "Domain,Public" and "any" gives all three names. One unknown word rejects the whole list.
std::optional<std::string> normProfiles(std::string_view v) {
  bool d = false, pr = false, pu = false;
  for (const auto& part : split(v, ',')) {
    std::string p = lower(trim(part));
    if (p == "any")
      d = pr = pu = true;
    else if (p == "domain")
      d = true;
    else if (p == "private")
      pr = true;
    else if (p == "public")
      pu = true;
    else
      return std::nullopt;
  }
  std::string out;
  for (auto [on, name] : {std::pair{d, "Domain"}, {pr, "Private"}, {pu, "Public"}})
    if (on) out += (out.empty() ? "" : ",") + std::string(name);
  return out;
}

// For protocols other than ICMP the icmp array stays empty. applySettings copies both fields, so
// changing a rule from ICMPv4 to TCP also clears its old type and code.
struct Protocol {
  std::string name;  // TCP, UDP, Any, ICMPv4, ICMPv6 or a number
  Json icmp = Json::array();
};

// Sets out only on success. Serves for both halves of an ICMP setting, each "any" or 0 to 255.
bool icmpPart(std::string_view s, std::string& out) {
  long long n;
  if (iequals(s, "any")) {
    out = "Any";
    return true;
  }
  if (!parseNumber(s, 0, 255, n)) return false;
  out = std::to_string(n);
  return true;
}

// A protocol's name and its number give the same result, so a filter of protocol=6 finds rules
// stored as TCP. Numbers without a name here are kept as digits.
std::optional<Protocol> normProtocol(std::string_view v) {
  std::string p = lower(trim(v));
  if (p == "tcp" || p == "6") return Protocol{"TCP"};
  if (p == "udp" || p == "17") return Protocol{"UDP"};
  if (p == "any") return Protocol{"Any"};
  for (auto [word, name] : {std::pair{"icmpv4", "ICMPv4"}, {"icmpv6", "ICMPv6"}}) {
    std::string w = word;
    if (p == w || p == (w == "icmpv4" ? "1" : "58"))
      return Protocol{name, Json::array({Json{{"type", "Any"}, {"code", "Any"}}})};
    // "icmpv4:8,any" loses its seven-character prefix and splits into type 8 and code Any. Both
    // halves are required, so "icmpv4:8" is refused.
    if (p.rfind(w + ":", 0) == 0) {
      auto tc = split(p.substr(w.size() + 1), ',');
      std::string type, code;
      if (tc.size() != 2 || !icmpPart(tc[0], type) || !icmpPart(tc[1], code)) return std::nullopt;
      return Protocol{name, Json::array({Json{{"type", type}, {"code", code}}})};
    }
  }
  long long n;
  if (parseNumber(p, 0, 255, n)) return Protocol{std::to_string(n)};
  return std::nullopt;
}

// Trims first, which lets a range be written with blanks around its dash. Callers convert with
// stoll only after this check, so the text is known to be a number of at most 65535 and the
// conversion cannot throw.
bool portNumber(std::string_view s) {
  long long n;
  return parseNumber(trim(s), 0, 65535, n);
}

// Brings a port list into its stored form. With local set, "80, 5000-5010,rpc" becomes
// "80,5000-5010,RPC"; without it the same text is refused, because the keywords apply to local
// ports only. "any" is accepted as the whole value, not as an element, and one bad element rejects
// the list.
std::optional<std::string> normPorts(std::string_view v, bool local) {
  if (iequals(trim(v), "any")) return "Any";
  std::string out;
  for (const auto& raw : split(v, ',')) {
    std::string part = trim(raw);
    std::string item;
    size_t dash = part.find('-');
    if (portNumber(part)) {
      item = std::to_string(std::stoll(part));
    } else if (local && iequals(part, "rpc")) {
      item = "RPC";
    } else if (local && iequals(part, "rpc-epmap")) {
      item = "RPC-EPMap";
    } else if (local && iequals(part, "iphttps")) {
      item = "IPHTTPS";
    } else if (local && iequals(part, "teredo")) {
      item = "Teredo";
    } else if (dash != std::string::npos && portNumber(part.substr(0, dash)) &&
               portNumber(part.substr(dash + 1))) {
      item = std::to_string(std::stoll(part.substr(0, dash))) + "-" +
             std::to_string(std::stoll(part.substr(dash + 1)));
    } else {
      return std::nullopt;
    }
    out += (out.empty() ? "" : ",") + item;
  }
  return out;
}

bool parseIPv4(std::string_view s, unsigned long& value) {
  auto parts = split(s, '.');
  if (parts.size() != 4) return false;
  value = 0;
  for (const auto& p : parts) {
    long long n;
    if (p.size() > 3 || !parseNumber(p, 0, 255, n)) return false;
    value = (value << 8) | static_cast<unsigned long>(n);
  }
  return true;
}

// One element of an address list in the form the firewall prints it: a single IPv4
// address gains "/32" (IPv6 "/128"), IPv6 text comes out as the system writes it (lower
// case, zeros compressed), a dotted mask becomes a prefix length, keywords take their
// usual capitals; ranges keep both ends (a range of one address stays "a-a").
std::optional<std::string> normAddress(std::string_view raw) {
  std::string a = trim(raw);
  static const std::pair<const char*, const char*> keywords[] = {
      {"localsubnet", "LocalSubnet"},
      {"dns", "DNS"},
      {"dhcp", "DHCP"},
      {"wins", "WINS"},
      {"defaultgateway", "DefaultGateway"}};
  // Keywords are compared before any address parsing and return the spelling used in listings,
  // whatever case was typed.
  for (auto [word, shown] : keywords)
    if (iequals(a, word)) return shown;
  unsigned long v4, v4b;
  if (parseIPv4(a, v4)) return a + "/32";
  if (auto v6 = ipv6Text(a)) return *v6 + "/128";
  size_t slash = a.find('/');
  if (slash != std::string::npos) {
    std::string host = a.substr(0, slash), bits = a.substr(slash + 1);
    long long n;
    if (parseIPv4(host, v4)) {
      if (parseNumber(bits, 0, 32, n)) return host + "/" + std::to_string(n);
      if (parseIPv4(bits, v4b)) {
        int len = 0;
        while (len < 32 && (v4b & (0x80000000UL >> len))) ++len;
        // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. Masking
        // both sides to 32 bits keeps the comparison right where unsigned long has 64.
        if ((v4b & 0xFFFFFFFFUL) != (len == 0 ? 0 : (0xFFFFFFFFUL << (32 - len)) & 0xFFFFFFFFUL))
          return std::nullopt;
        return host + "/" + std::to_string(len);
      }
      return std::nullopt;
    }
    auto v6 = ipv6Text(host);
    // An IPv6 prefix must be a number from 0 to 128; the dotted mask form is for IPv4 only.
    if (v6 && parseNumber(bits, 0, 128, n)) return *v6 + "/" + std::to_string(n);
    return std::nullopt;
  }
  size_t dash = a.find('-');
  if (dash != std::string::npos) {
    std::string lo = a.substr(0, dash), hi = a.substr(dash + 1);
    // Both ends must belong to the same family. An IPv4 range is returned as typed, while IPv6
    // ends are each rewritten; a mixed pair falls through and is refused.
    if (parseIPv4(lo, v4) && parseIPv4(hi, v4b)) return a;
    auto lo6 = ipv6Text(lo), hi6 = ipv6Text(hi);
    if (lo6 && hi6) return *lo6 + "-" + *hi6;
  }
  return std::nullopt;
}

std::optional<std::string> normAddresses(std::string_view v) {
  std::string t = trim(v);
  if (iequals(t, "any") || t == "*") return "Any";
  std::string out;
  for (const auto& part : split(t, ',')) {
    auto a = normAddress(part);
    if (!a) return std::nullopt;
    out += (out.empty() ? "" : ",") + *a;
  }
  return out;
}

// --- printing ---

std::string local(const Json& rule, const char* field) {
  std::string zh = std::string(field) + "Zh";
  if (chinese() && rule.contains(zh) && !rule[zh].get<std::string>().empty())
    return rule[zh].get<std::string>();
  return rule.value(field, "");
}

// Rules are stored with the English words and translated only here, on the way out. A value that
// is neither a known word nor a profile list, such as "TCP" or "80,443", passes unchanged.
std::string shown(std::string_view value) {
  if (!chinese()) return std::string(value);
  static const std::pair<const char*, const char*> words[] = {
      {"Yes", "是"},
      {"No", "否"},
      {"In", "入"},
      {"Out", "出"},
      {"Allow", "允许"},
      {"Block", "阻止"},
      {"Bypass", "绕过"},
      {"Any", "任何"},
      {"Defer to application", "遵从应用程序"},
      {"Defer to user", "遵从用户"}};
  for (auto [en, zh] : words)
    if (value == en) return zh;
  // Profile lists are translated element by element, so "Domain,Public" gives "域,公用". The last
  // branch takes whatever is neither Domain nor Private for Public, which holds for lists built by
  // normProfiles.
  if (value.find("Domain") != std::string_view::npos ||
      value.find("Private") != std::string_view::npos ||
      value.find("Public") != std::string_view::npos) {
    std::string out;
    for (const auto& p : split(value, ','))
      out += (out.empty() ? "" : ",") + std::string(p == "Domain"    ? "域"
                                                    : p == "Private" ? "专用"
                                                                     : "公用");
    return out;
  }
  return std::string(value);
}

void field(std::string& out, std::string_view en, std::string_view zh, std::string_view value) {
  line(out, padTo(tr(en, zh) + ":", kValueColumn) + std::string(value));
}

// Lines appear in a fixed order, and some depend on the rule: the type and code table needs an
// ICMP protocol, the port lines need TCP or UDP, and description, program and service need verbose
// and a text that is not empty.
void printRule(std::string& out, const Json& r, bool verbose) {
  field(out, "Rule Name", "规则名称", local(r, "name"));
  line(out, kDashes);
  std::string description = local(r, "description");
  if (verbose && !description.empty()) field(out, "Description", "描述", description);
  field(out, "Enabled", "已启用", shown(r.value("enabled", true) ? "Yes" : "No"));
  field(out, "Direction", "方向", shown(r.value("dir", "In")));
  field(out, "Profiles", "配置文件", shown(r.value("profiles", "")));
  field(out, "Grouping", "分组", local(r, "group"));
  field(out, "LocalIP", "本地 IP", shown(r.value("localip", "Any")));
  field(out, "RemoteIP", "远程 IP", shown(r.value("remoteip", "Any")));
  std::string proto = r.value("protocol", "Any");
  field(out, "Protocol", "协议", shown(proto));
  const std::string indent(kValueColumn, ' ');
  if (proto == "ICMPv4" || proto == "ICMPv6") {
    line(out, indent + padTo(tr("Type", "类型"), 8) + tr("Code", "代码"));
    for (const auto& tc : r.value("icmp", Json::array()))
      line(out, indent + padTo(shown(tc.value("type", "Any")), 8) +
                    padTo(shown(tc.value("code", "Any")), 4));
  }
  if (proto == "TCP" || proto == "UDP") {
    field(out, "LocalPort", "本地端口", shown(r.value("localport", "Any")));
    field(out, "RemotePort", "远程端口", shown(r.value("remoteport", "Any")));
  }
  field(out, "Edge traversal", "边缘遍历", shown(r.value("edge", "No")));
  if (verbose) {
    if (!r.value("program", "").empty()) field(out, "Program", "程序", r.value("program", ""));
    if (!r.value("service", "").empty()) field(out, "Service", "服务", r.value("service", ""));
    // This and the next two lines are fixed text, since applySettings accepts interfacetype and
    // security without storing them.
    field(out, "InterfaceTypes", "接口类型", shown("Any"));
    field(out, "Security", "安全", tr("NotRequired", "不需要"));
    field(out, "Rule source", "规则源", tr("Local Setting", "本地设置"));
  }
  field(out, "Action", "操作", shown(r.value("action", "Allow")));
}

// --- which rules a command names ---

struct Filter {
  std::optional<std::string> name;  // empty optional: all
  std::optional<std::string> group;
  // Values are held in the same normal form that rules are stored in, so matches can compare plain
  // text. An empty optional sets no condition.
  std::optional<std::string> dir, profiles, protocol, localport, remoteport, localip, remoteip;
};

// Reads the selection keys of show, delete and set; an error text for a bad value.
std::optional<std::string> readFilter(const Params& p, bool groupAllowed, Filter& f) {
  // An unknown key is an error, not something to skip. "group" counts as unknown unless
  // groupAllowed is set: set passes true, show and delete pass false.
  for (const auto& [key, value] : p.values) {
    if (key == "name") {
      if (!iequals(value, "all")) f.name = value;
    } else if (key == "group" && groupAllowed) {
      f.group = value;
    } else if (key == "dir") {
      // Assigns and tests in one step. A failed conversion leaves the field empty, which would
      // mean no condition, so the caller must drop the filter when an error text comes back.
      if (!(f.dir = normDir(value))) return tr("A specified value is not valid.", "指定的值无效。");
    } else if (key == "profile") {
      if (!(f.profiles = normProfiles(value)))
        return tr("A specified value is not valid.", "指定的值无效。");
    } else if (key == "protocol") {
      auto proto = normProtocol(value);
      if (!proto) return tr("A specified protocol value is not valid.", "指定的协议值无效。");
      // Only the name is kept, so type and code play no part in the selection: protocol=icmpv4:8,0
      // selects ICMPv4 rules of any type.
      f.protocol = proto->name;
    } else if (key == "localport" || key == "remoteport") {
      auto ports = normPorts(value, key == "localport");
      if (!ports) return tr("A specified port value is not valid.", "指定的端口值无效。");
      (key == "localport" ? f.localport : f.remoteport) = ports;
    } else if (key == "localip" || key == "remoteip") {
      auto addrs = normAddresses(value);
      if (!addrs)
        return tr("A specified IP address or address keyword is not valid.",
                  "指定的 IP 地址或地址关键字无效。");
      (key == "localip" ? f.localip : f.remoteip) = addrs;
    } else if (key == "type" || key == "program" || key == "service") {
      // accepted, not used for selection here
    } else {
      return tr("A specified value is not valid.", "指定的值无效。");
    }
  }
  return std::nullopt;
}

// All conditions given must hold together; a filter with none set matches every rule.
bool matches(const Filter& f, const Json& r) {
  // A key the rule lacks compares as empty text, so it fails any condition set on it.
  auto same = [&](const std::optional<std::string>& want, const char* key) {
    return !want || iequals(*want, r.value(key, ""));
  };
  if (f.name && !iequals(*f.name, local(r, "name"))) return false;
  if (f.group && !iequals(*f.group, local(r, "group"))) return false;
  if (f.profiles) {
    std::string have = r.value("profiles", "");
    // Each wanted profile must be present, but the rule may have more: "Private" matches a rule
    // for "Domain,Private", while "Domain,Public" does not match one for "Domain". A plain text
    // search is enough because none of the three names occurs inside another.
    for (const auto& p : split(*f.profiles, ','))
      if (have.find(p) == std::string::npos) return false;
  }
  return same(f.dir, "dir") && same(f.protocol, "protocol") && same(f.localport, "localport") &&
         same(f.remoteport, "remoteport") && same(f.localip, "localip") &&
         same(f.remoteip, "remoteip");
}

// Applies rule settings (add, or "new" of set) to a rule; an error text for a bad value.
std::optional<std::string> applySettings(const Params& p, bool groupAllowed, Json& r) {
  // Writes to r key by key, so an error can leave it half changed. Callers must pass an object
  // they can throw away: addRule gives a new rule and setRules a copy of the list.
  for (const auto& [key, value] : p.values) {
    if (key == "name") {
      if (value.empty() || iequals(value, "all"))
        return tr("A specified value is not valid.", "指定的值无效。");
      r["name"] = value;
      // The Chinese text has to be emptied with each such change, or local would go on showing the
      // old name on a Chinese system.
      r["nameZh"] = "";
    } else if (key == "group" && groupAllowed) {
      r["group"] = value;
      r["groupZh"] = "";
    } else if (key == "description") {
      r["description"] = value;
      r["descriptionZh"] = "";
    } else if (key == "program" || key == "service") {
      r[key] = value;
    } else if (key == "dir") {
      auto d = normDir(value);
      if (!d) return tr("A specified value is not valid.", "指定的值无效。");
      r["dir"] = *d;
    } else if (key == "action") {
      auto a = normAction(value);
      if (!a) return tr("A specified value is not valid.", "指定的值无效。");
      r["action"] = *a;
    } else if (key == "enable") {
      auto e = normYesNo(value);
      if (!e) return tr("A specified value is not valid.", "指定的值无效。");
      r["enabled"] = *e;
    } else if (key == "profile") {
      auto pr = normProfiles(value);
      if (!pr) return tr("A specified value is not valid.", "指定的值无效。");
      r["profiles"] = *pr;
    } else if (key == "edge") {
      auto e = normEdge(value);
      if (!e) return tr("A specified value is not valid.", "指定的值无效。");
      r["edge"] = *e;
    } else if (key == "protocol") {
      auto proto = normProtocol(value);
      if (!proto) return tr("A specified protocol value is not valid.", "指定的协议值无效。");
      r["protocol"] = proto->name;
      // Replaced together with the name, so no type and code from an earlier protocol stay behind.
      r["icmp"] = proto->icmp;
    } else if (key == "localport" || key == "remoteport") {
      auto ports = normPorts(value, key == "localport");
      if (!ports) return tr("A specified port value is not valid.", "指定的端口值无效。");
      r[key] = *ports;
    } else if (key == "localip" || key == "remoteip") {
      auto addrs = normAddresses(value);
      if (!addrs)
        return tr("A specified IP address or address keyword is not valid.",
                  "指定的 IP 地址或地址关键字无效。");
      r[key] = *addrs;
    } else if (key == "interfacetype" || key == "security" || key == "rmtcomputergrp" ||
               key == "rmtusrgrp" || key == "localusrgrp") {
      // accepted and not modelled
    } else {
      return tr("A specified value is not valid.", "指定的值无效。");
    }
  }
  // Checked after the loop because keys come in any order, and localport=80 may stand before
  // protocol=tcp. For set, the rule's earlier values count as well: a TCP rule with local port 80
  // cannot change to protocol=icmpv4 alone, but can when localport=any is given with it.
  std::string proto = r.value("protocol", "Any");
  bool ports = r.value("localport", "Any") != "Any" || r.value("remoteport", "Any") != "Any";
  if (ports && proto != "TCP" && proto != "UDP")
    return tr("A specified port value is not valid.", "指定的端口值无效。");
  if (proto != "TCP" && proto != "UDP") r["localport"] = r["remoteport"] = "Any";
  return std::nullopt;
}

// A service entry without a state counts as running.
bool firewallRunning(Store& store) {
  return store.get("services")["MpsSvc"].value("state", "running") == "running";
}

void printOk(Io& io) {
  line(io.out, okText());
  line(io.out);
}

// --- advfirewall firewall ---

int addRule(const Args& args, size_t from, Io& io, bool groupAllowed) {
  // from is the index of the first setting: 4 after the netsh command words, 0 for the winsim
  // command.
  Params p = parseParams(args.begin() + static_cast<long>(from), args.end());
  // Name, direction and action are required, and a word without "=" is refused. Bad arguments are
  // reported before a stopped service, and that before missing elevation.
  if (!p.find("name") || !p.find("dir") || !p.find("action") || !p.words.empty())
    return invalidValue(io, tr("A specified value is not valid.", "指定的值无效。"));
  // Settings not named on the command line keep what this starting rule holds.
  Json r = rule("", "", "", "");
  if (auto err = applySettings(p, groupAllowed, r)) return invalidValue(io, *err);
  Store store;
  if (!firewallRunning(store)) return serviceUnavailable(io);
  if (!elevated()) return needsElevation(io);
  // When a drop is due, only the change is left out; the output and exit code are those of
  // success. It is asked for last, so a command that fails an earlier check never gets this far.
  if (!takeDrop(store, "netsh")) {
    store.get("firewall")["rules"].push_back(r);
    store.save("firewall");
  }
  printOk(io);
  return 0;
}

int showRules(const Params& p, Io& io) {
  Filter f;
  if (!p.find("name"))
    return invalidValue(io, tr("A specified value is not valid.", "指定的值无效。"));
  if (auto err = readFilter(p, false, f)) return invalidValue(io, *err);
  bool verbose = std::find(p.words.begin(), p.words.end(), "verbose") != p.words.end();
  Store store;
  // Listing needs the service to run but, unlike the changing commands, no elevation.
  if (!firewallRunning(store)) return serviceUnavailable(io);
  // Collected apart from io.out, so that an empty text afterwards shows that no rule matched and
  // only the error is printed.
  std::string listing;
  for (const auto& r : store.get("firewall")["rules"]) {
    if (!matches(f, r)) continue;
    line(listing);
    printRule(listing, r, verbose);
  }
  if (listing.empty()) return fail(io, noRulesMatch());
  io.out += listing;
  printOk(io);
  return 0;
}

int deleteRules(const Params& p, Io& io) {
  Filter f;
  if (!p.find("name"))
    return invalidValue(io, tr("A specified value is not valid.", "指定的值无效。"));
  if (auto err = readFilter(p, false, f)) return invalidValue(io, *err);
  Store store;
  if (!firewallRunning(store)) return serviceUnavailable(io);
  if (!elevated()) return needsElevation(io);
  Json& rules = store.get("firewall")["rules"];
  // Builds the list of survivors beside the stored one, so the count is known before anything
  // changes. With 10 rules of which 3 match, kept holds 7 and deleted is 3. A drop then leaves the
  // stored list as it was, yet still reports 3.
  Json kept = Json::array();
  for (const auto& r : rules)
    if (!matches(f, r)) kept.push_back(r);
  size_t deleted = rules.size() - kept.size();
  if (deleted == 0) return fail(io, noRulesMatch());
  if (!takeDrop(store, "netsh")) {
    rules = kept;
    store.save("firewall");
  }
  line(io.out, tr("Deleted ", "已删除 ") + std::to_string(deleted) + tr(" rule(s).", " 规则。"));
  printOk(io);
  return 0;
}

int setRules(const Args& args, size_t from, Io& io) {
  // The bare word "new" divides the command: in "name=Web new enable=no" the part before it
  // selects rules and the part after it holds the changes.
  auto newAt = std::find_if(args.begin() + static_cast<long>(from), args.end(),
                            [](const std::string& a) { return iequals(a, "new"); });
  Params which = parseParams(args.begin() + static_cast<long>(from), newAt);
  // Without "new" the iterator is already at the end and must not be moved on. Both parses then
  // still work, and the check below refuses the command.
  Params changes = parseParams(newAt == args.end() ? newAt : newAt + 1, args.end());
  if (newAt == args.end() || changes.values.empty() ||
      (!which.find("name") && !which.find("group")))
    return invalidValue(io, tr("A specified value is not valid.", "指定的值无效。"));
  Filter f;
  if (auto err = readFilter(which, true, f)) return invalidValue(io, *err);
  Store store;
  if (!firewallRunning(store)) return serviceUnavailable(io);
  if (!elevated()) return needsElevation(io);
  Json& rules = store.get("firewall")["rules"];
  // Edits go to a copy and replace the stored list only after every matching rule has taken them,
  // so an error on a later rule does not leave earlier ones changed.
  Json updated = rules;
  size_t count = 0;
  for (auto& r : updated) {
    if (!matches(f, r)) continue;
    // The false means that group can select rules here but cannot be changed.
    if (auto err = applySettings(changes, false, r)) return invalidValue(io, *err);
    ++count;
  }
  if (count == 0) return fail(io, noRulesMatch());
  if (!takeDrop(store, "netsh")) {
    rules = updated;
    store.save("firewall");
  }
  line(io.out, tr("Updated ", "已更新 ") + std::to_string(count) + tr(" rule(s).", " 规则。"));
  printOk(io);
  return 0;
}

// --- profiles ---

const char* const kProfiles[] = {"Domain", "Private", "Public"};

std::string onOff(bool on) {
  return on ? tr("ON", "启用") : tr("OFF", "关闭");
}
std::string enableDisable(bool on) {
  return on ? tr("Enable", "启用") : tr("Disable", "禁用");
}

// Counterpart of field for profile output: the label gets no colon and the column can be chosen
// per line.
void setting(std::string& out, std::string_view label, std::string_view value, int column = 38) {
  line(out, padTo(label, column) + std::string(value));
}

void profileHeader(std::string& out, const std::string& name) {
  line(out);
  std::string zh = name == "Domain" ? "域" : name == "Private" ? "专用" : "公用";
  line(out, tr(name + " Profile Settings: ", zh + "配置文件 设置: "));
  line(out, kDashes);
}

void loggingLines(std::string& out, const Json& pr) {
  setting(out, "LogAllowedConnections", enableDisable(pr.value("logAllowed", false)));
  setting(out, "LogDroppedConnections", enableDisable(pr.value("logDropped", false)));
  setting(out, "FileName", pr.value("fileName", ""));
  setting(out, "MaxFileSize", std::to_string(pr.value("maxFileSize", 4096)));
}

// The profiles an argument names, or none for an unknown word.
std::vector<std::string> profilesNamed(std::string_view word, const Json& fw) {
  std::string w = lower(word);
  if (w == "allprofiles") return {"Domain", "Private", "Public"};
  if (w == "currentprofile") return {fw.value("currentProfile", "Public")};
  if (w == "domainprofile") return {"Domain"};
  if (w == "privateprofile") return {"Private"};
  if (w == "publicprofile") return {"Public"};
  return {};
}

int showProfiles(const Args& args, Io& io) {
  Store store;
  const Json& fw = store.get("firewall");
  // args[2] exists because netshTool turns away commands of fewer than three words. An unknown
  // profile word gives an empty list, which is reported as an unknown command.
  auto names = profilesNamed(args[2], fw);
  std::string what = args.size() > 3 ? lower(args[3]) : "";
  if (names.empty() || args.size() > 4 || (what != "" && what != "state" && what != "logging"))
    return notFound(args, io);
  if (!firewallRunning(store)) return serviceUnavailable(io);
  for (const auto& name : names) {
    const Json& pr = fw["profiles"][name];
    profileHeader(io.out, name);
    if (what == "logging") {
      loggingLines(io.out, pr);
      continue;
    }
    setting(io.out, tr("State", "状态"), onOff(pr.value("state", true)));
    // With neither "state" nor "logging" given, the full block follows. Its policy, notification
    // and management lines are fixed, as setProfiles stores only the state and the logging
    // settings.
    if (what == "state") continue;
    // Chinese Windows prints this one label two columns short.
    setting(io.out, tr("Firewall Policy", "防火墙策略"), "BlockInbound,AllowOutbound",
            chinese() ? 36 : 38);
    setting(io.out, "LocalFirewallRules", tr("N/A (GPO-store only)", "N/A (仅 GPO 存储)"));
    setting(io.out, "LocalConSecRules", tr("N/A (GPO-store only)", "N/A (仅 GPO 存储)"));
    setting(io.out, "InboundUserNotification", enableDisable(false));
    setting(io.out, "RemoteManagement", enableDisable(false));
    setting(io.out, "UnicastResponseToMulticast", enableDisable(true));
    line(io.out);
    line(io.out, tr("Logging:", "日志:"));
    loggingLines(io.out, pr);
    line(io.out);
  }
  printOk(io);
  return 0;
}

// Works out one key and one value first and then writes them to each profile named. "advfirewall
// set allprofiles logging droppedconnections enable" has six words and sets logDropped to true in
// all three profiles.
int setProfiles(const Args& args, Io& io) {
  Store store;
  Json& fw = store.get("firewall");
  auto names = profilesNamed(args[2], fw);
  if (names.empty() || args.size() < 5) return notFound(args, io);
  std::string what = lower(args[3]);
  std::string key;
  Json value;
  auto bad = [&] {
    return invalidValue(io, tr("A specified value is not valid.", "指定的值无效。"));
  };
  if (what == "state" && args.size() == 5) {
    std::string v = lower(args[4]);
    if (v != "on" && v != "off" && v != "notconfigured") return bad();
    key = "state";
    // "on" and "notconfigured" both give true, in line with the default used when the state is
    // read.
    value = v != "off";
  } else if (what == "logging" && args.size() == 6) {
    // v keeps its letter case because a file name is stored as typed; the other options compare it
    // without regard to case.
    std::string option = lower(args[4]), v = args[5];
    if (option == "allowedconnections" || option == "droppedconnections") {
      if (!iequals(v, "enable") && !iequals(v, "disable") && !iequals(v, "notconfigured"))
        return bad();
      key = option == "allowedconnections" ? "logAllowed" : "logDropped";
      // "notconfigured" is stored as false, the same as "disable".
      value = iequals(v, "enable");
    } else if (option == "maxfilesize") {
      long long n;
      if (iequals(v, "notconfigured"))
        n = 4096;
      else if (!parseNumber(v, 1, 32767, n))
        return bad();
      key = "maxFileSize";
      value = n;
    } else if (option == "filename") {
      key = "fileName";
      value = iequals(v, "notconfigured")
                  ? "%systemroot%\\system32\\LogFiles\\Firewall\\pfirewall.log"
                  : v;
    } else {
      return notFound(args, io);
    }
  } else {
    return notFound(args, io);
  }
  if (!firewallRunning(store)) return serviceUnavailable(io);
  if (!elevated()) return needsElevation(io);
  if (!takeDrop(store, "netsh")) {
    // fw refers to the store's own document, so this changes what the save below writes.
    for (const auto& name : names) fw["profiles"][name][key] = value;
    store.save("firewall");
  }
  printOk(io);
  return 0;
}

}  // namespace

std::string netshServiceError() {
  return tr(
      "An error occurred while attempting to contact the Windows Firewall service. "
      "Make sure that the service is running and try your request again.",
      "尝试与 Windows 防火墙服务联系时出错。请确保该服务正在运行，然后再次尝试请求。");
}

// Lets group= through when a rule is added; the netsh add command runs the same code with groups
// refused.
int addRuleWithGroup(const Args& args, Io& io) {
  return addRule(args, 0, io, true);
}

namespace {

// The words of a script line: blanks separate them, double quotes group blanks into one
// and are removed.
Args scriptWords(std::string_view text) {
  Args words;
  std::string word;
  // any records that a word has begun even if it is still empty, so a pair of quotes with nothing
  // between them gives an empty word. name="Web Server" gives the single word name=Web Server,
  // with no quotes left for parseParams to strip.
  bool quoted = false, any = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
      if (any) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it must be cleared before the next word
      // is built.
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  // Takes the last word, which no blank follows; a quote left open ends with the line.
  if (any) words.push_back(std::move(word));
  return words;
}

// netsh -f <file>: every line a command, run in order under one store, each printing what
// it prints alone; the run fails when a command failed.
int runScript(const std::string& file, Io& io) {
  std::string text = readFile(pathFrom(file));
  // An empty file is a script with no commands and succeeds. Only a missing one is an error, hence
  // the second test.
  if (text.empty() && !std::filesystem::exists(pathFrom(file)))
    return fail(io, tr("The system cannot find the file specified.", "系统找不到指定的文件。"));
  Store store;
  // Stays in force until the function returns, so the Store that each command makes for itself is
  // created within it. Being declared after store, it is destroyed first.
  Store::ScriptScope scope(store);
  int rc = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed runs to the end of the text; start then lies past the end
    // and the loop stops.
    if (end == std::string::npos) end = text.size();
    Args words = scriptWords(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (words.empty()) continue;
    // A failing command does not stop the ones after it, and a later success does not reset the
    // exit code.
    if (netshTool(words, io) != 0) rc = 1;
  }
  return rc;
}

}  // namespace

int netshTool(const Args& args, Io& io) {
  if (args.size() == 2 && iequals(args[0], "-f")) return runScript(args[1], io);
  // The size test comes first and covers args[2], which the handlers below read without checking
  // again.
  if (args.size() < 3 || !iequals(args[0], "advfirewall")) return notFound(args, io);
  if (iequals(args[1], "firewall")) {
    if (args.size() < 4 || !iequals(args[3], "rule")) return notFound(args, io);
    const std::string verb = lower(args[2]);
    // add and set get the raw words with a start index, because set has to find "new" before
    // anything is parsed and addRule is shared with a caller whose settings start at 0. show and
    // delete take parsed settings.
    if (verb == "add") return addRule(args, 4, io, false);
    if (verb == "set") return setRules(args, 4, io);
    Params p = parseParams(args.begin() + 4, args.end());
    if (verb == "show") return showRules(p, io);
    if (verb == "delete") return deleteRules(p, io);
    return notFound(args, io);
  }
  if (iequals(args[1], "show")) return showProfiles(args, io);
  if (iequals(args[1], "set")) return setProfiles(args, io);
  return notFound(args, io);
}

}  // namespace winsim
