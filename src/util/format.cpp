#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace qvx {

FmtArg fmtArg(std::string_view s) {
  return FmtArg{std::string(s), 0, false, true};
}
FmtArg fmtArg(bool b) {
  return FmtArg{b ? "true" : "false"};
}
FmtArg fmtArg(long long n) {
  return FmtArg{std::to_string(n), double(n), true};
}
FmtArg fmtArg(unsigned long long n) {
  return FmtArg{std::to_string(n), double(n), true};
}
FmtArg fmtArg(double d) {
  return FmtArg{formatNumber(d), d, true};
}
FmtArg fmtArg(const std::vector<std::string>& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) s += (i ? " " : "") + list[i];
  return FmtArg{s + "]"};
}

namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// First n code points of a UTF-8 text.
std::string cutChars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace

std::string formatArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out += fmt[i];
      continue;
    }
    if (fmt[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    int precision = -1;
    if (fmt[j] == '.') {
      precision = 0;
      while (++j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9')
        precision = precision * 10 + (fmt[j] - '0');
    }
    if (j >= fmt.size()) break;
    char verb = fmt[j];
    i = j;
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    if (verb == 'f' && a.isNumber) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, a.number);
      out += buf;
    } else if (verb == 'q') {
      out += quoted(a.text);
    } else if (verb == 's' && precision >= 0) {
      out += cutChars(a.text, static_cast<size_t>(precision));
    } else {
      out += a.text;
    }
  }
  return out;
}

std::string formatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  long long h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac) {
    std::string f = std::to_string(frac + 1000).substr(1);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

std::string formatNumber(double d) {
  if (std::isnan(d) || std::isinf(d)) return "0";
  if (d == 0) return "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

}  // namespace qvx
