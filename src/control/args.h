#pragma once
// The two forms in which commands read their arguments from the raw args text.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

namespace qvx {

// Text form: string values, trimmed; anything else (missing key, another JSON type, args
// that are not an object) reads as "".
class TextArgs {
 public:
  explicit TextArgs(std::string_view raw);
  std::string get(const std::string& key) const;

 private:
  Json obj_;
};

// Value form: values of any JSON type; a missing key or a value of another type takes
// the default. Numbers are truncated toward zero; texts are not trimmed.
class ValueArgs {
 public:
  explicit ValueArgs(std::string_view raw);
  int64_t number(const std::string& key, int64_t fallback) const;
  bool boolean(const std::string& key, bool fallback) const;
  std::string text(const std::string& key, const std::string& fallback) const;
  // The raw JSON value of a key, or nullptr.
  const Json* value(const std::string& key) const;

 private:
  Json obj_;
};

}  // namespace qvx
