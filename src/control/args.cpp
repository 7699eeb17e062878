#include "control/args.h"

#include <cmath>
#include <limits>

#include "util/text.h"

namespace qvx {

namespace {
Json objectOrEmpty(std::string_view raw) {
  auto j = parseJson(raw);
  if (j && j->is_object()) return std::move(*j);
  return Json::object();
}
}  // namespace

TextArgs::TextArgs(std::string_view raw) : obj_(objectOrEmpty(raw)) {}

std::string TextArgs::get(const std::string& key) const {
  auto it = obj_.find(key);
  if (it == obj_.end() || !it->is_string()) return "";
  return std::string(trimSpace(it->get_ref<const std::string&>()));
}

ValueArgs::ValueArgs(std::string_view raw) : obj_(objectOrEmpty(raw)) {}

const Json* ValueArgs::value(const std::string& key) const {
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &*it;
}

int64_t ValueArgs::number(const std::string& key, int64_t fallback) const {
  const Json* v = value(key);
  if (!v || !v->is_number()) return fallback;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned())
      return static_cast<int64_t>(
          std::min<uint64_t>(v->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
    return v->get<int64_t>();
  }
  double d = std::trunc(v->get<double>());
  if (!(d > -9.2e18)) return std::numeric_limits<int64_t>::min();
  if (!(d < 9.2e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(d);
}

bool ValueArgs::boolean(const std::string& key, bool fallback) const {
  const Json* v = value(key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::string ValueArgs::text(const std::string& key, const std::string& fallback) const {
  const Json* v = value(key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

}  // namespace qvx
