#include "events.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>

namespace winsim {

namespace fs = std::filesystem;

namespace {

// The Security log keeps this many events; older ones are overwritten as on Windows.
const size_t kMaxEvents = 100000;

long long nowTicks() {  // 100-nanosecond units since 1970-01-01 UTC
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

// 2020-11-12T17:27:33.608596000Z: UTC, nine fractional digits of which the last two are
// always zero (the log counts in 100 ns).
std::string systemTime(long long ticks) {
  long long secs = ticks / 10000000, frac = ticks % 10000000;
  long long days = secs / 86400, rem = secs % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  long long z = days + 719468, era = z / 146097, doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  long long y = yoe + era * 400 + (m <= 2);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%07lld00Z", y, m, d,
                rem / 3600, rem / 60 % 60, rem % 60, frac);
  return buf;
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string computerName() {
  std::string name = envVar("COMPUTERNAME");
  return name.empty() ? "WIN-SRV2019" : name;
}

using DataList = std::vector<std::pair<const char*, std::string>>;

DataList failureData(const Json& e) {
  std::string lt = e.value("logonType", "3");
  bool rdp = lt == "10";
  std::string computer = e.value("computer", "");
  return {{"SubjectUserSid", rdp ? "S-1-5-18" : "S-1-0-0"},
          {"SubjectUserName", rdp ? computer + "$" : "-"},
          {"SubjectDomainName", rdp ? "WORKGROUP" : "-"},
          {"SubjectLogonId", rdp ? "0x3e7" : "0x0"},
          {"TargetUserSid", "S-1-0-0"},
          {"TargetUserName", e.value("user", "")},
          {"TargetDomainName", rdp ? computer : ""},
          {"Status", "0xc000006d"},
          {"FailureReason", "%%2313"},
          {"SubStatus", "0xc000006a"},
          {"LogonType", lt},
          {"LogonProcessName", rdp ? "User32 " : "NtLmSsp "},
          {"AuthenticationPackageName", rdp ? "Negotiate" : "NTLM"},
          {"WorkstationName", rdp ? computer : "-"},
          {"TransmittedServices", "-"},
          {"LmPackageName", "-"},
          {"KeyLength", "0"},
          {"ProcessId", rdp ? "0x2d4" : "0x0"},
          {"ProcessName", rdp ? "C:\\Windows\\System32\\svchost.exe" : "-"},
          {"IpAddress", e.value("ip", "")},
          {"IpPort", e.value("port", "0")}};
}

DataList successData(const Json& e) {
  std::string lt = e.value("logonType", "10");
  bool interactive = lt == "10" || lt == "2" || lt == "7";
  std::string computer = e.value("computer", "");
  char logonId[24];
  std::snprintf(logonId, sizeof logonId, "0x%llx", 0x1a2b3cLL + e.value("record", 0LL));
  return {{"SubjectUserSid", interactive ? "S-1-5-18" : "S-1-0-0"},
          {"SubjectUserName", interactive ? computer + "$" : "-"},
          {"SubjectDomainName", interactive ? "WORKGROUP" : "-"},
          {"SubjectLogonId", interactive ? "0x3e7" : "0x0"},
          {"TargetUserSid", "S-1-5-21-3623811015-3361044348-30300820-500"},
          {"TargetUserName", e.value("user", "")},
          {"TargetDomainName", computer},
          {"TargetLogonId", logonId},
          {"LogonType", lt},
          {"LogonProcessName", interactive ? "User32 " : "NtLmSsp "},
          {"AuthenticationPackageName", interactive ? "Negotiate" : "NTLM"},
          {"WorkstationName", computer},
          {"LogonGuid", "{00000000-0000-0000-0000-000000000000}"},
          {"TransmittedServices", "-"},
          {"LmPackageName", interactive ? "-" : "NTLM V2"},
          {"KeyLength", "0"},
          {"ProcessId", interactive ? "0x2d4" : "0x0"},
          {"ProcessName", interactive ? "C:\\Windows\\System32\\svchost.exe" : "-"},
          {"IpAddress", e.value("ip", "")},
          {"IpPort", e.value("port", "0")},
          {"ImpersonationLevel", "%%1833"},
          {"RestrictedAdminMode", interactive ? "%%1843" : "-"},
          {"TargetOutboundUserName", "-"},
          {"TargetOutboundDomainName", "-"},
          {"VirtualAccount", "%%1843"},
          {"TargetLinkedLogonId", "0x0"},
          {"ElevatedToken", "%%1842"}};
}

// One event as wevtutil prints it: one line, single-quoted attributes, no indentation.
std::string renderEvent(const Json& e) {
  int id = e.value("id", 4625);
  bool success = id == 4624;
  std::string x = "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>";
  x += "<Provider Name='Microsoft-Windows-Security-Auditing' "
       "Guid='{54849625-5478-4994-A5BA-3E3B0328C30D}'/>";
  x += "<EventID>" + std::to_string(id) + "</EventID>";
  x += std::string("<Version>") + (success ? "2" : "0") + "</Version>";
  x += "<Level>0</Level><Task>12544</Task><Opcode>0</Opcode>";
  x += std::string("<Keywords>") + (success ? "0x8020000000000000" : "0x8010000000000000") +
       "</Keywords>";
  x += "<TimeCreated SystemTime='" + systemTime(e.value("ticks", 0LL)) + "'/>";
  x += "<EventRecordID>" + std::to_string(e.value("record", 0LL)) + "</EventRecordID>";
  x += "<Correlation/><Execution ProcessID='740' ThreadID='" +
       std::to_string(900 + e.value("record", 0LL) % 97 * 4) + "'/>";
  x += "<Channel>Security</Channel><Computer>" + xmlEscape(e.value("computer", "")) +
       "</Computer><Security/></System><EventData>";
  for (const auto& [name, value] : success ? successData(e) : failureData(e))
    x += std::string("<Data Name='") + name + "'>" + xmlEscape(value) + "</Data>";
  x += "</EventData></Event>";
  return x;
}

int readFailure(Io& io, const std::string& en, const std::string& zh, int code) {
  line(io.out, tr("Failed to read events. ", "读取事件失败。") + tr(en, zh));
  return code;
}

// The value of a /name:value option (also -name:value), long or short name.
bool option(const std::string& arg, const char* shortName, const char* longName,
            std::string& value) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return false;
  size_t colon = arg.find(':');
  if (colon == std::string::npos) return false;
  std::string name = lower(arg.substr(1, colon - 1));
  if (name != shortName && name != longName) return false;
  value = arg.substr(colon + 1);
  return true;
}

}  // namespace

int wevtutilTool(const Args& args, Io& io) {
  if (args.empty() || (!iequals(args[0], "qe") && !iequals(args[0], "query-events"))) {
    line(io.out, tr("The parameter is incorrect.", "参数错误。"));
    return 87;
  }
  if (args.size() < 2 || !iequals(args[1], "Security"))
    return readFailure(io, "The specified channel could not be found.", "找不到指定的通道。",
                       15007);
  std::string query = "*", value;
  long long count = -1;
  bool newestFirst = false;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (option(a, "q", "query", value)) {
      query = value;
    } else if (option(a, "c", "count", value)) {
      if (!parseNumber(value, 0, 1LL << 40, count)) {
        line(io.out, tr("The parameter is incorrect.", "参数错误。"));
        return 87;
      }
    } else if (option(a, "rd", "reversedirection", value)) {
      newestFirst = iequals(value, "true");
    } else if (option(a, "f", "format", value)) {
      if (!iequals(value, "xml")) {
        io.err += "winsim: wevtutil prints events only as XML (/f:xml)\r\n";
        return 87;
      }
    } else {
      line(io.out, tr("The parameter is incorrect.", "参数错误。"));
      return 87;
    }
  }
  if (!elevated()) return readFailure(io, "Access is denied.", "拒绝访问。", 5);

  // The query forms in use: "*", and "*[System[...]]" with EventID comparisons (several
  // joined by "or") and an optional "TimeCreated[timediff(@SystemTime) <= ms]".
  std::set<long long> ids;
  long long windowMs = -1;
  if (trim(query) != "*") {
    if (query.rfind("*[System[", 0) != 0 ||
        std::count(query.begin(), query.end(), '[') !=
            std::count(query.begin(), query.end(), ']') ||
        std::count(query.begin(), query.end(), '(') != std::count(query.begin(), query.end(), ')'))
      return readFailure(io, "The specified query is invalid.", "指定的查询无效。", 15001);
    static const std::regex idRe(R"(EventID\s*=\s*(\d+))");
    for (std::sregex_iterator it(query.begin(), query.end(), idRe), end; it != end; ++it)
      ids.insert(std::stoll((*it)[1]));
    static const std::regex timeRe(R"(timediff\(@SystemTime\)\s*<=\s*(\d+))");
    std::smatch m;
    if (std::regex_search(query, m, timeRe)) windowMs = std::stoll(m[1]);
  }

  Store store;
  std::vector<Json> picked;
  long long now = nowTicks();
  for (const auto& e : store.get("events")["events"]) {
    if (!ids.empty() && !ids.count(e.value("id", 0))) continue;
    if (windowMs >= 0 && (now - e.value("ticks", 0LL)) / 10000 > windowMs) continue;
    picked.push_back(e);
  }
  auto older = [](const Json& a, const Json& b) {
    long long ta = a.value("ticks", 0LL), tb = b.value("ticks", 0LL);
    return ta != tb ? ta < tb : a.value("record", 0LL) < b.value("record", 0LL);
  };
  std::sort(picked.begin(), picked.end(), older);
  if (newestFirst) std::reverse(picked.begin(), picked.end());
  if (count >= 0 && static_cast<size_t>(count) < picked.size())
    picked.resize(static_cast<size_t>(count));
  for (const auto& e : picked) line(io.out, renderEvent(e));
  return 0;
}

namespace {

// One "add-event" request: its arguments checked, then its events appended to the log.
struct EventSpec {
  long long id = 0, count = 1, secondsAgo = 0;
  std::string ip, user, logonType;
};

bool parseEventSpec(const Args& args, EventSpec& spec) {
  long long lt = 0;
  if (args.size() < 2 || args.size() > 6 || !parseNumber(args[0], 0, 65535, spec.id) ||
      (spec.id != 4624 && spec.id != 4625) ||
      (args.size() > 2 && !parseNumber(args[2], 1, 1000000, spec.count)) ||
      (args.size() > 4 && !parseNumber(args[4], 0, 13, lt)) ||
      (args.size() > 5 && !parseNumber(args[5], 0, 1LL << 32, spec.secondsAgo)))
    return false;
  spec.ip = args[1];
  spec.user = args.size() > 3 ? args[3] : "Administrator";
  spec.logonType = args.size() > 4 ? args[4] : (spec.id == 4624 ? "10" : "3");
  return true;
}

void appendEvents(Json& log, const EventSpec& spec, long long now) {
  Json& events = log["events"];
  long long record = log.value("nextRecord", 14000LL);
  // The newest of the batch is secondsAgo old; the others precede it a millisecond apart.
  long long last = now - spec.secondsAgo * 10000000;
  for (long long i = 0; i < spec.count; ++i, ++record) {
    bool network = spec.logonType == "3" && spec.id == 4625;
    events.push_back(Json{{"id", spec.id},
                          {"ticks", last - (spec.count - 1 - i) * 10000},
                          {"record", record},
                          {"ip", spec.ip},
                          {"port", network ? "0" : std::to_string(49152 + record % 16000)},
                          {"user", spec.user},
                          {"logonType", spec.logonType},
                          {"computer", computerName()}});
  }
  log["nextRecord"] = record;
}

void trimLog(Json& log) {
  Json& events = log["events"];
  if (events.size() > kMaxEvents)
    events.erase(events.begin(), events.begin() + static_cast<long>(events.size() - kMaxEvents));
}

const char* kAddEventUsage =
    "usage: winsim add-event <4624|4625> <ip> [count] [user] [logonType] [secondsAgo]\n";

}  // namespace

int addEvents(const Args& args, Io& io) {
  EventSpec spec;
  if (!parseEventSpec(args, spec)) {
    io.err += kAddEventUsage;
    return 2;
  }
  Store store;
  Json& log = store.get("events");
  appendEvents(log, spec, nowTicks());
  trimLog(log);
  store.save("events");
  io.out += "added " + std::to_string(spec.count) + " event(s) " + std::to_string(spec.id) +
            " from " + spec.ip + "\n";
  return 0;
}

int addEventLines(const Args& args, Io& io) {
  if (!args.empty()) {
    io.err += "usage: winsim add-events  (lines of add-event arguments on standard input)\n";
    return 2;
  }
  std::vector<EventSpec> specs;
  for (const auto& raw : split(io.input(), '\n')) {
    Args words;
    for (const auto& w : split(trim(raw), ' '))
      if (!w.empty()) words.push_back(w);
    if (words.empty()) continue;
    EventSpec spec;
    if (!parseEventSpec(words, spec)) {
      io.err += "winsim: bad line \"" + raw + "\"\n" + kAddEventUsage;
      return 2;
    }
    specs.push_back(spec);
  }
  Store store;
  Json& log = store.get("events");
  long long now = nowTicks(), total = 0;
  for (const auto& spec : specs) {
    appendEvents(log, spec, now);
    total += spec.count;
  }
  trimLog(log);
  store.save("events");
  io.out += "added " + std::to_string(total) + " event(s)\n";
  return 0;
}

// --- the firewall log ---

std::string firewallLogHeader() {
  std::string h;
  line(h, "#Version: 1.5");
  line(h, "#Software: Microsoft Windows Firewall");
  line(h, "#Time Format: Local");
  line(h,
       "#Fields: date time action protocol src-ip dst-ip src-port dst-port size tcpflags tcpsyn "
       "tcpack tcpwin icmptype icmpcode info path");
  line(h);
  return h;
}

fs::path firewallLogPath(Store& store) {
  Json& fw = store.get("firewall");
  std::string current = fw.value("currentProfile", "Public");
  std::string name = fw["profiles"][current].value("fileName", "");
#ifdef _WIN32
  std::string root = envVar("SystemRoot");
  if (startsWithI(name, "%systemroot%") && !root.empty())
    name = root + name.substr(std::string("%systemroot%").size());
#endif
  fs::path p = pathFrom(name);
  if (!name.empty() && p.is_absolute()) return p;
  return store.path("pfirewall.log");
}

int addFirewallLog(const Args& argsIn, Io& io) {
  Args args;
  bool force = false;
  for (const auto& a : argsIn) {
    if (a == "--force")
      force = true;
    else
      args.push_back(a);
  }
  long long port = 0, count = 1;
  std::string action = args.size() > 3 ? lower(args[3]) : "drop";
  std::string proto = args.size() > 4 ? lower(args[4]) : "tcp";
  bool portOk =
      args.size() >= 2 && (iequals(args[1], "rdp") || parseNumber(args[1], 0, 65535, port));
  if (args.size() < 2 || args.size() > 5 || !portOk ||
      (args.size() > 2 && !parseNumber(args[2], 1, 10000000, count)) ||
      (action != "drop" && action != "allow") || (proto != "tcp" && proto != "udp") ||
      args[0].find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) {
    io.err +=
        "usage: winsim add-fwlog <src-ip> <dst-port|rdp> [count] [DROP|ALLOW] [TCP|UDP] "
        "[--force]\n";
    return 2;
  }
  Store store;
  if (iequals(args[1], "rdp")) {
    const Json& rdp = store.get("registry")
                          ["HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Terminal "
                           "Server\\WinStations\\RDP-Tcp"];
    port = rdp.contains("PortNumber") ? rdp["PortNumber"].value("data", 3389LL) : 3389;
  }
  fs::path path = firewallLogPath(store);
  Json& fw = store.get("firewall");
  std::string current = fw.value("currentProfile", "Public");
  const Json& profile = fw["profiles"][current];
  std::string why;
  if (store.get("services")["MpsSvc"].value("state", "running") != "running")
    why = "the firewall service MpsSvc is stopped";
  else if (!profile.value("state", true))
    why = "the " + current + " profile is off";
  else if (!profile.value(action == "drop" ? "logDropped" : "logAllowed", false))
    why = std::string(action == "drop" ? "LogDroppedConnections" : "LogAllowedConnections") +
          " is Disable in the " + current + " profile";
  if (!why.empty() && !force) {
    io.out +=
        "appended 0 record(s) to " + pathText(path) + ": " + why + " (--force writes anyway)\n";
    return 0;
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  bool fresh = !fs::exists(path, ec) || fs::file_size(path, ec) == 0;
  std::time_t t = std::time(nullptr);
  std::tm tm = localTime(t);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string text = fresh ? firewallLogHeader() : "";
  const std::string serverAddress = "10.0.0.4";
  for (long long i = 0; i < count; ++i) {
    std::string srcPort = std::to_string(49152 + (t + i * 7) % 16000);
    std::string rec = std::string(when) + " " + (action == "drop" ? "DROP" : "ALLOW") + " " +
                      (proto == "tcp" ? "TCP" : "UDP") + " " + args[0] + " " + serverAddress + " " +
                      srcPort + " " + std::to_string(port) +
                      (proto == "tcp" ? " 0 - 0 0 0 - - - RECEIVE" : " 0 - - - - - - - RECEIVE");
    line(text, rec);
  }
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!f) {
    io.err += "winsim: cannot write " + pathText(path) + "\n";
    return 1;
  }
  io.out += "appended " + std::to_string(count) + " record(s) to " + pathText(path) + "\n";
  return 0;
}

}  // namespace winsim
