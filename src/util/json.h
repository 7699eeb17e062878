#pragma once
// JSON helpers shared by the whole agent: raw member scanning, compaction and printing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvx {

// Composed objects use std::map, so their keys come out in ascending byte order.
using Json = nlohmann::json;
// Records keep their fields in the order they were set.
using OrderedJson = nlohmann::ordered_json;

// One member of an object as it stands in the text: the decoded key and the raw value.
struct RawMember {
  std::string key;
  std::string_view value;
};

// The members of a JSON object text in their order, values as raw text; nullopt when the
// text is not valid JSON or not an object.
std::optional<std::vector<RawMember>> rawObjectMembers(std::string_view text);

// The value of a string literal (quotes included) taken from a text already accepted as
// JSON: without escapes it is the bytes between the quotes, which acceptance has checked.
std::string decodeStringLiteral(std::string_view literal);

// Removes insignificant white space and changes nothing else (key order, escapes and
// number forms stay); nullopt when the text is not valid JSON.
std::optional<std::string> compactJson(std::string_view text);

// Parses a JSON text; nullopt on any error.
std::optional<Json> parseJson(std::string_view text);

// How deeply arrays and objects nest in a JSON text (0 for a scalar); strings are skipped.
// Cheap enough to run before a parse whose result is walked recursively.
size_t jsonNestingDepth(std::string_view text);

// Indented by two spaces, UTF-8 kept as is.
std::string dumpIndented(const Json& value);
std::string dumpIndented(const OrderedJson& value);

// Compact, UTF-8 kept as is; invalid UTF-8 in strings is replaced rather than thrown.
std::string dumpCompact(const Json& value);
std::string dumpCompact(const OrderedJson& value);

// A JSON number in shortest form: integral values are written without a fraction.
Json jsonNumber(double d);

}  // namespace qvx
