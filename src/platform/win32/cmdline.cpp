#include "platform/win32/cmdline.h"

namespace qvx::platform {

namespace {

bool needsQuotes(const std::wstring& arg) {
  return arg.empty() || arg.find_first_of(L" \t\n\v\"") != std::wstring::npos;
}

void appendQuoted(std::wstring& out, const std::wstring& arg) {
  out += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // The backslashes before a quote are doubled and the quote itself escaped.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so that it stays a delimiter.
  out.append(backslashes * 2, L'\\');
  out += L'"';
}

}  // namespace

std::wstring buildCommandLine(const std::vector<std::wstring>& args) {
  std::wstring out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += L' ';
    if (needsQuotes(args[i]))
      appendQuoted(out, args[i]);
    else
      out += args[i];
  }
  return out;
}

std::optional<std::wstring> systemToolPath(std::wstring_view name, std::wstring_view systemDir) {
  std::wstring lower;
  for (wchar_t c : name) lower += c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c;
  if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, L".exe") == 0)
    lower.resize(lower.size() - 4);
  static const wchar_t* const kTools[] = {L"netsh",    L"reg",      L"sc",   L"net",  L"cmd",
                                          L"wevtutil", L"auditpol", L"clip", L"fltmc"};
  std::wstring dir(systemDir);
  if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
  if (lower == L"powershell") return dir + L"WindowsPowerShell\\v1.0\\powershell.exe";
  for (const wchar_t* tool : kTools)
    if (lower == tool) return dir + lower + L".exe";
  return std::nullopt;
}

}  // namespace qvx::platform
