#pragma once
// The one formatter for message texts with printf-style verbs: %d, %s, %v, %q, %.Ns
// (cut to N characters), %.Nf and %%. Arguments are converted by type, so any verb
// takes any argument; a verb without an argument prints "%!v(MISSING)".
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qvx {

// One formatted argument: its text, and whether it is a number for %.Nf.
struct FmtArg {
  std::string text;
  double number = 0;
  bool isNumber = false;
  bool isText = false;
};

FmtArg fmtArg(std::string_view s);
inline FmtArg fmtArg(const std::string& s) {
  return fmtArg(std::string_view(s));
}
inline FmtArg fmtArg(const char* s) {
  return fmtArg(std::string_view(s));
}
FmtArg fmtArg(bool b);
FmtArg fmtArg(long long n);
FmtArg fmtArg(unsigned long long n);
FmtArg fmtArg(double d);
FmtArg fmtArg(const std::vector<std::string>& list);

template <typename T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)FmtArg fmtArg(T n) {
  if constexpr (std::is_signed_v<T>)
    return fmtArg(static_cast<long long>(n));
  else
    return fmtArg(static_cast<unsigned long long>(n));
}

std::string formatArgs(std::string_view fmt, const std::vector<FmtArg>& args);

template <typename... A>
std::string strf(std::string_view fmt, const A&... a) {
  return formatArgs(fmt, {fmtArg(a)...});
}

// A duration written as hours, minutes and seconds: 12s, 1m10s, 1h0m5s, 1.5s.
std::string formatDuration(std::chrono::milliseconds d);

// The shortest decimal form that reads back as the same double (10, 12.5, 0.01).
std::string formatNumber(double d);

}  // namespace qvx
