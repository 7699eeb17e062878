#pragma once
// Console programs (netsh, sc, net, reg, cmd, auditpol, wevtutil) and the netsh rule
// listing they print, in English or Simplified Chinese.
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace qvx {

// One rule of a netsh listing: key (name, enabled, dir, profile, group, localip,
// remoteip, proto, localport, remoteport, action, and program and service where the
// rule is tied to one) to the listing's trimmed text.
using RuleRecord = std::map<std::string, std::string>;

// A field of a rule record; "" when the listing had no such line.
std::string recordField(const RuleRecord& r, const std::string& key);

// Runs a program for at most 12 s with output and errors merged and returns the decoded,
// trimmed text. A program that cannot start, a failure or a time-out only shows as the
// text captured (possibly empty): for changes, whose outcome is read back.
std::string runNative(const std::string& program, const std::vector<std::string>& args);
// runNative with another time limit, for a run that does much (a script of many changes).
std::string runNativeFor(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit);
// runNative for a reading: a program that cannot start or does not end within the 12 s
// is an error, never an empty answer. Its exit status is not one (netsh ends with 1 when
// no rule matches).
Result<std::string> readNative(const std::string& program, const std::vector<std::string>& args);

// Console bytes to UTF-8 text, cut at the first NUL and trimmed.
std::string decodeOEM(std::string bytes);

struct KeyValue {
  std::string key, value;
  bool found = false;
};
// Splits at the first ":" or full-width "：", both sides trimmed.
KeyValue kv(std::string_view line);

bool yesNo(std::string_view value);
bool netIsIn(std::string_view value);
bool netIsAllow(std::string_view value);
bool netIsAny(std::string_view value);

// Whether a netsh add or set command reported success.
bool netshAddOK(std::string_view output);

// Whether netsh said that no rule matched (English, or either Chinese wording: the one
// real Chinese servers print and the older one).
bool netshNoMatch(std::string_view output);

// The records of a listing; with a prefix, only those of the rules whose name starts with it
// (or, withoutPrefix, does not).
std::vector<RuleRecord> netshParseRules(std::string_view listing, std::string_view namePrefix = "",
                                        bool withoutPrefix = false);
// The names of a listing's rules that start with the prefix, in listing order.
std::vector<std::string> netshRuleNames(std::string_view listing, std::string_view namePrefix);

// Every inbound rule, from "netsh advfirewall firewall show rule name=all dir=in verbose";
// an error when netsh did not answer.
Result<std::vector<RuleRecord>> netshShowRules(std::string_view namePrefix = "",
                                               bool withoutPrefix = false);
// The names of the inbound rules that start with the prefix, from the same listing.
Result<std::vector<std::string>> netshShowRuleNames(std::string_view namePrefix);

}  // namespace qvx
