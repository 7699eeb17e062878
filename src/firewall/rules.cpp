/*
 * Turns rule and profile records into JSON and reads the rows of the listing scripts back.
 * objectArray checks the outer shape, parseTyped runs a RowReader over each row, and the public
 * parsers supply the member names; rows for the ban views stay JSON and skip the typed step.
 * Parsing is all or nothing: one bad row gives nullopt, so a partial list is never passed off as
 * complete.
 */
#include "firewall/rules.h"

#include "util/text.h"

namespace qvx {

// The order of these assignments is the order of the members in the output.
OrderedJson fwRuleJson(const FwRule& rule) {
  OrderedJson j;
  j["name"] = rule.name;
  j["group"] = rule.group;
  j["profile"] = rule.profile;
  j["proto"] = rule.proto;
  j["port"] = rule.port;
  j["enabled"] = rule.enabled;
  return j;
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
OrderedJson fwRulesJson(const std::vector<FwRule>& rules) {
  auto out = OrderedJson::array();
  for (const auto& r : rules) out.push_back(fwRuleJson(r));
  return out;
}

Json profilesJson(const std::vector<ProfileState>& profiles) {
  Json out = Json::array();
  for (const auto& p : profiles) out.push_back(Json{{"enabled", p.enabled}, {"name", p.name}});
  return out;
}

namespace {

// The rows of a JSON array of objects; nullopt for anything else.
std::optional<std::vector<Json>> objectArray(std::string_view text) {
  // Expects plain JSON, so the base64 that the scripts print has to be decoded beforehand.
  auto j = parseJson(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<Json> rows;
  for (auto& row : *j) {
    if (!row.is_object()) return std::nullopt;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Reads the members of one row into typed fields. Member names match without regard to
// ASCII letter case; null leaves a field as it is; another JSON type fails the row.
class RowReader {
 public:
  // Holds a reference, so the row must outlive the reader.
  explicit RowReader(const Json& row) : row_(row) {}
  void text(const char* key, std::string& field) {
    // A missing member is treated like null. A number is not converted: "port": 80 without quotes
    // fails the row.
    if (const Json* v = find(key)) {
      if (v->is_string())
        field = v->get<std::string>();
      else if (!v->is_null())
        ok_ = false;
    }
  }
  void boolean(const char* key, bool& field) {
    if (const Json* v = find(key)) {
      if (v->is_boolean())
        field = v->get<bool>();
      else if (!v->is_null())
        ok_ = false;
    }
  }
  // Once false it stays false, so one check after all the reads is enough.
  bool ok() const { return ok_; }

 private:
  // The scan does not stop at the first match: if a row holds both "Name" and "name", the one
  // visited last wins, even when it is null.
  const Json* find(const char* key) const {
    const Json* found = nullptr;
    for (auto it = row_.begin(); it != row_.end(); ++it)
      if (equalFoldAscii(it.key(), key)) found = &it.value();
    return found;
  }
  const Json& row_;
  bool ok_ = true;
};

// T is default-initialized and fill overwrites what the row provides, so T's own initializers,
// such as enabled = false, decide what absent members mean.
template <typename T, typename Fill>
std::optional<std::vector<T>> parseTyped(std::string_view json, Fill fill) {
  auto rows = objectArray(json);
  if (!rows) return std::nullopt;
  std::vector<T> out;
  for (const auto& row : *rows) {
    RowReader r(row);
    T item;
    fill(r, item);
    if (!r.ok()) return std::nullopt;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// A row {"name":"Web","port":"80"} gives a disabled rule with empty group, profile and proto.
std::optional<std::vector<FwRule>> parseFwRules(std::string_view json) {
  return parseTyped<FwRule>(json, [](RowReader& r, FwRule& f) {
    r.text("name", f.name);
    r.text("group", f.group);
    r.text("profile", f.profile);
    r.text("proto", f.proto);
    r.text("port", f.port);
    r.boolean("enabled", f.enabled);
  });
}

std::optional<std::vector<ProfileState>> parseProfiles(std::string_view json) {
  return parseTyped<ProfileState>(json, [](RowReader& r, ProfileState& p) {
    r.text("name", p.name);
    r.boolean("enabled", p.enabled);
  });
}

std::optional<std::vector<PortRule>> parsePortRules(std::string_view json) {
  return parseTyped<PortRule>(json, [](RowReader& r, PortRule& p) {
    r.text("name", p.name);
    r.text("action", p.action);
    r.boolean("enabled", p.enabled);
  });
}

// Member values are not checked here, so booleans and numbers pass through.
std::optional<RowList> parseRowObjects(std::string_view json) {
  auto rows = objectArray(json);
  if (!rows) return std::nullopt;
  RowList out = Json::array();
  for (auto& row : *rows) out.push_back(std::move(row));
  return out;
}

// Null becomes an empty string, but other non-text values reject the whole list. Rows of
// fwBanListScript fit; those of fwBanRulesScript do not, because their enabled is a boolean.
std::optional<RowList> parseTextRows(std::string_view json) {
  auto rows = parseRowObjects(json);
  if (!rows) return std::nullopt;
  for (auto& row : *rows)
    for (auto it = row.begin(); it != row.end(); ++it) {
      if (it->is_null())
        *it = "";
      else if (!it->is_string())
        return std::nullopt;
    }
  return rows;
}

}  // namespace qvx
