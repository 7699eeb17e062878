#include "util/json.h"

#include <algorithm>
#include <cmath>

namespace qvx {

namespace {

bool isWs(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipWs(std::string_view s, size_t i) {
  while (i < s.size() && isWs(s[i])) ++i;
  return i;
}

// End of the string token starting at s[i] == '"'.
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i + 1;
  }
  return s.size();
}

// End of the value starting at s[i]; the text is known to be valid JSON.
size_t valueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') return stringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = stringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isWs(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The parser takes a NUL byte for the end of the text, so "{...}\0anything" would pass
// as the object before it: a text holding one is not JSON here.
bool acceptJson(std::string_view text) {
  return text.find('\0') == std::string_view::npos && Json::accept(text);
}

}  // namespace

std::string decodeStringLiteral(std::string_view literal) {
  if (literal.size() >= 2 && literal.find('\\') == std::string_view::npos)
    return std::string(literal.substr(1, literal.size() - 2));
  return Json::parse(literal).get<std::string>();
}

std::optional<std::vector<RawMember>> rawObjectMembers(std::string_view text) {
  if (!acceptJson(text)) return std::nullopt;
  size_t i = skipWs(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::vector<RawMember> out;
  i = skipWs(text, i + 1);
  if (text[i] == '}') return out;
  for (;;) {
    size_t keyEnd = stringEnd(text, i);
    RawMember m;
    m.key = decodeStringLiteral(text.substr(i, keyEnd - i));
    i = skipWs(text, keyEnd);  // at ':'
    i = skipWs(text, i + 1);
    size_t vEnd = valueEnd(text, i);
    m.value = text.substr(i, vEnd - i);
    out.push_back(std::move(m));
    i = skipWs(text, vEnd);
    if (text[i] == '}') return out;
    i = skipWs(text, i + 1);  // past ','
  }
}

std::optional<std::string> compactJson(std::string_view text) {
  if (!acceptJson(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      size_t e = stringEnd(text, i);
      out.append(text.substr(i, e - i));
      i = e;
    } else {
      if (!isWs(text[i])) out += text[i];
      ++i;
    }
  }
  return out;
}

std::optional<Json> parseJson(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

size_t jsonNestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      i = stringEnd(text, i);
      continue;
    }
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if ((c == ']' || c == '}') && depth > 0) --depth;
    ++i;
  }
  return deepest;
}

std::string dumpIndented(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dumpCompact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dumpIndented(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dumpCompact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Json jsonNumber(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15)
    return static_cast<long long>(d);
  return d;
}

}  // namespace qvx
