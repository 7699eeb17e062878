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

// The code point that starts at s[i] and its byte length; 0 for a byte that does not
// begin valid UTF-8.
size_t codePointAt(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

// Characters that print as nothing or as blank space: controls, spaces other than the
// ASCII blank, and the invisible format characters.
bool unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         (c >= 0x205F && c <= 0x2064) || c == 0x3000 || c == 0xFEFF;
}

// Double-quoted, with backslash escapes for the quote, the backslash, bytes that are not
// UTF-8 (\xNN) and characters that cannot be seen (\n, \t, ..., \xNN, \uNNNN).
std::string quotedEscaped(std::string_view s) {
  std::string out = "\"";
  char buf[12];
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = codePointAt(s, i, cp);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    static const char kShort[] = "abtnvfr";
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 7 && cp <= 13) {
      out += '\\';
      out += kShort[cp - 7];
    } else if (cp < 0x80 && unprintable(cp)) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (unprintable(cp)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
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
      out += quotedEscaped(a.text);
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
