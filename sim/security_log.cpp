/*
 * Keeps two simulated Windows event logs as text files of tab-separated lines and answers
 * wevtutil-style queries on them with XML. On the writing side, command arguments are checked into
 * EventOrder requests, and writeEvents expands these into LoggedEvent records, numbers them,
 * stores them in the file chosen by event id and publishes the same events to a feed. On the
 * reading side, a query or a dump loads whole log files through readLog. Stored lines hold only
 * the fields that vary; the rest of the XML is made up when an event is rendered. Functions that
 * touch the files work through a Store, which has to stay open for the whole operation.
 */
#include "security_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

namespace winsim {

namespace fs = std::filesystem;

namespace {

// The Security log keeps this many events; older ones are overwritten as on Windows.
const size_t kMaxEvents = 100000;
// Each channel's events in a file of their own: the Security log and Remote Desktop's
// RdpCoreTS/Operational log, whose event 140 is a connection refused for a wrong password.
const char* const kSecurityFile = "security.evt";
const char* const kRdpCoreTsFile = "rdpcorets.evt";
// Serves both as the channel name a query is matched against, ignoring case, and as the text of
// the Channel element in rendered events.
const char* const kRdpCoreTsChannel =
    "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational";

// Chooses the log by event id; any id other than 140 belongs to the Security log. It returns the
// constants themselves, which lets writeEvents compare the result by pointer.
const char* fileOfEvent(long long id) {
  return id == 140 ? kRdpCoreTsFile : kSecurityFile;
}
// The number given to the first event of an empty log. Each file counts on its own, so the two
// logs can hold equal record numbers.
const long long kFirstRecord = 14000;

// One logged event. Stored as a line of tab-separated fields, so that reading a large
// log costs little more than reading the file.
struct LoggedEvent {
  long long id = 0, ticks = 0, record = 0;  // ticks: 100 ns units since 1970 (UTC)
  std::string ip, port, user, logonType, computer;
};

// The field order has to match fromLine. Values are written without escaping, so a tab or line
// break inside one would shift fields or split the line; parseEventOrder turns away arguments that
// hold them. Eight fields are written even when user and logon type are empty.
std::string toLine(const LoggedEvent& e) {
  return std::to_string(e.id) + '\t' + std::to_string(e.ticks) + '\t' + std::to_string(e.record) +
         '\t' + e.ip + '\t' + e.port + '\t' + e.user + '\t' + e.logonType + '\t' + e.computer +
         '\n';
}

// Returns false for a line without exactly eight fields or whose id, ticks or record doesn't
// parse. On false, e may already be partly filled and should be dropped.
bool fromLine(std::string_view line, LoggedEvent& e) {
  std::vector<std::string> f = split(line, '\t');
  if (f.size() != 8) return false;
  try {
    e.id = std::stoll(f[0]);
    e.ticks = std::stoll(f[1]);
    e.record = std::stoll(f[2]);
  } catch (...) {
    return false;
  }
  e.ip = f[3];
  e.port = f[4];
  e.user = f[5];
  e.logonType = f[6];
  e.computer = f[7];
  return true;
}

// The whole log, oldest first (the order of writing). Callers hold the store lock.
std::vector<LoggedEvent> readLog(const Store& store, const char* file) {
  std::vector<LoggedEvent> events;
  std::string text = readFile(store.path(file));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line end runs to the end of the text; start then lands past the size
    // and the loop stops. Lines that fromLine rejects are skipped, so one damaged line doesn't
    // hide the others.
    if (end == std::string::npos) end = text.size();
    LoggedEvent e;
    if (fromLine(std::string_view(text).substr(start, end - start), e))
      events.push_back(std::move(e));
    start = end + 1;
  }
  return events;
}

long long nowTicks() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

// 2020-11-12T17:27:33.608596000Z: UTC, nine fractional digits of which the last two are
// always zero (the log counts in 100 ns).
std::string systemTime(long long ticks) {
  // For example, 15,000,000 ticks split into 1 second and a fraction of 5,000,000, which prints as
  // .500000000 once the two fixed zeros follow the seven digits.
  long long secs = ticks / 10000000, frac = ticks % 10000000;
  long long days = secs / 86400, rem = secs % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  long long z = days + 719468, era = z / 146097, doe = z - era * 146097;
  // Years are counted from 1 March, which puts the leap day at the end of the year, and an era is
  // 400 years or 146,097 days. Day 0 gives z 719468, era 4 and doe 135080, hence yoe 369.
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // doy is the day counted from 1 March and mp the month with March as 0. Continuing with day 0,
  // doy is 306 and mp is 10, which the next line turns into day 1 of month 1.
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they need one added to reach the calendar
  // year: 369 + 1600 + 1 is 1970.
  long long y = yoe + era * 400 + (m <= 2);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%07lld00Z", y, m, d,
                rem / 3600, rem / 60 % 60, rem % 60, frac);
  return buf;
}

// Each input character is looked at once, so an ampersand written as part of an entity is not
// escaped again. Quotes are replaced too, though the callers here use the result only as element
// text.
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

// Called when an event is logged, and the result is stored with it, so a later change of the
// environment variable leaves older events as they were.
std::string computerName() {
  std::string name = envVar("COMPUTERNAME");
  return name.empty() ? "WIN-SRV2019" : name;
}

using DataList = std::vector<std::pair<const char*, std::string>>;

// Logon type "10" selects the Remote Desktop values; every other type gets the network ones. The
// list order is the order of the Data elements in the XML. Names are string literals and values
// are copies, so the list doesn't depend on e once returned.
DataList failureData(const LoggedEvent& e) {
  const std::string& lt = e.logonType;
  bool rdp = lt == "10";
  const std::string& computer = e.computer;
  return {{"SubjectUserSid", rdp ? "S-1-5-18" : "S-1-0-0"},
          {"SubjectUserName", rdp ? computer + "$" : "-"},
          {"SubjectDomainName", rdp ? "WORKGROUP" : "-"},
          {"SubjectLogonId", rdp ? "0x3e7" : "0x0"},
          {"TargetUserSid", "S-1-0-0"},
          {"TargetUserName", e.user},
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
          {"IpAddress", e.ip},
          {"IpPort", e.port}};
}

DataList successData(const LoggedEvent& e) {
  const std::string& lt = e.logonType;
  // Unlike failureData, types 2 and 7 count as interactive here along with 10.
  bool interactive = lt == "10" || lt == "2" || lt == "7";
  const std::string& computer = e.computer;
  char logonId[24];
  // Derived from the record number, so an event shows the same logon id each time it is rendered
  // and neighbouring records differ. Record 14000 gives 0x1a61ec.
  std::snprintf(logonId, sizeof logonId, "0x%llx", 0x1a2b3cLL + e.record);
  return {{"SubjectUserSid", interactive ? "S-1-5-18" : "S-1-0-0"},
          {"SubjectUserName", interactive ? computer + "$" : "-"},
          {"SubjectDomainName", interactive ? "WORKGROUP" : "-"},
          {"SubjectLogonId", interactive ? "0x3e7" : "0x0"},
          {"TargetUserSid", "S-1-5-21-3623811015-3361044348-30300820-500"},
          {"TargetUserName", e.user},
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
          {"IpAddress", e.ip},
          {"IpPort", e.port},
          {"ImpersonationLevel", "%%1833"},
          {"RestrictedAdminMode", interactive ? "%%1843" : "-"},
          {"TargetOutboundUserName", "-"},
          {"TargetOutboundDomainName", "-"},
          {"VirtualAccount", "%%1843"},
          {"TargetLinkedLogonId", "0x0"},
          {"ElevatedToken", "%%1842"}};
}

// Remote Desktop's refusal of a connection with a wrong user name or password, as the
// RdpCoreTS channel logs it (event 140): the client's address in IPString, nothing else.
void renderRdpEvent(const LoggedEvent& e, std::string& x) {
  x += "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>";
  x += "<Provider Name='Microsoft-Windows-RemoteDesktopServices-RdpCoreTS' "
       "Guid='{1139C61B-B549-4251-8ED3-27250A1EDEC8}'/>";
  x += "<EventID>140</EventID><Version>0</Version><Level>3</Level><Task>4</Task>"
       "<Opcode>14</Opcode><Keywords>0x4000000000000000</Keywords>";
  x += "<TimeCreated SystemTime='" + systemTime(e.ticks) + "'/>";
  x += "<EventRecordID>" + std::to_string(e.record) + "</EventRecordID>";
  char activity[64];
  // The last twelve hex digits are the record number, so the id is stable per event: record 14000
  // ends in 0000000036B0.
  std::snprintf(activity, sizeof activity, "{F420C8AD-71D8-43BE-86ED-%012llX}", e.record);
  x += std::string("<Correlation ActivityID='") + activity + "'/>";
  // The remainder is taken before the multiplication, so the thread id varies in steps of 4 from
  // 3000 to 3352. Record 14000 leaves 27 and gives 3108.
  x += "<Execution ProcessID='1052' ThreadID='" + std::to_string(3000 + e.record % 89 * 4) + "'/>";
  x += std::string("<Channel>") + kRdpCoreTsChannel + "</Channel><Computer>" +
       xmlEscape(e.computer) + "</Computer><Security UserID='S-1-5-20'/></System><EventData>";
  x += "<Data Name='IPString'>" + xmlEscape(e.ip) + "</Data></EventData></Event>\r\n";
}

// One event as wevtutil prints it: one line, single-quoted attributes, no indentation.
void renderEvent(const LoggedEvent& e, std::string& x) {
  if (e.id == 140) return renderRdpEvent(e, x);
  long long id = e.id;
  // Anything that isn't 4624 is rendered as a failure from here on: version, keywords and data
  // list all follow this flag.
  bool success = id == 4624;
  x += "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>";
  x += "<Provider Name='Microsoft-Windows-Security-Auditing' "
       "Guid='{54849625-5478-4994-A5BA-3E3B0328C30D}'/>";
  x += "<EventID>" + std::to_string(id) + "</EventID>";
  x += std::string("<Version>") + (success ? "2" : "0") + "</Version>";
  x += "<Level>0</Level><Task>12544</Task><Opcode>0</Opcode>";
  x += std::string("<Keywords>") + (success ? "0x8020000000000000" : "0x8010000000000000") +
       "</Keywords>";
  x += "<TimeCreated SystemTime='" + systemTime(e.ticks) + "'/>";
  x += "<EventRecordID>" + std::to_string(e.record) + "</EventRecordID>";
  // Same scheme as in renderRdpEvent with other constants: record 14000 leaves 32 modulo 97, which
  // gives thread 1028.
  x += "<Correlation/><Execution ProcessID='740' ThreadID='" +
       std::to_string(900 + e.record % 97 * 4) + "'/>";
  x += "<Channel>Security</Channel><Computer>" + xmlEscape(e.computer) +
       "</Computer><Security/></System><EventData>";
  // Both branches return a DataList by value, and the range-for keeps that temporary alive until
  // the loop ends.
  for (const auto& [name, value] : success ? successData(e) : failureData(e))
    x += std::string("<Data Name='") + name + "'>" + xmlEscape(value) + "</Data>";
  x += "</EventData></Event>\r\n";
}

// The message goes to standard output, not to the error stream, and the code is handed back so
// that a caller can report and return in one statement.
int readFailure(Io& io, const std::string& en, const std::string& zh, int code) {
  line(io.out, tr("Failed to read events. ", "读取事件失败。") + tr(en, zh));
  return code;
}

// The value of a /name:value option (also -name:value), long or short name.
bool option(const std::string& arg, const char* shortName, const char* longName,
            std::string& value) {
  // The first colon ends the name, so values may contain colons themselves: "/c:5" gives name "c"
  // and value "5". The name is lowered before comparing, so shortName and longName must be passed
  // in lower case. value is left untouched unless the option matches.
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return false;
  size_t colon = arg.find(':');
  if (colon == std::string::npos) return false;
  std::string name = lower(arg.substr(1, colon - 1));
  if (name != shortName && name != longName) return false;
  value = arg.substr(colon + 1);
  return true;
}

}  // namespace

// Checks run in a fixed order: verb, channel, options, elevation, query. The Store is opened only
// after all of them pass, so a refused call never reads a log.
int wevtutilTool(const Args& args, Io& io) {
  if (args.empty() || (!iequals(args[0], "qe") && !iequals(args[0], "query-events"))) {
    line(io.out, tr("The parameter is incorrect.", "参数错误。"));
    return 87;
  }
  if (args.size() < 2 || (!iequals(args[1], "Security") && !iequals(args[1], kRdpCoreTsChannel)))
    return readFailure(io, "The specified channel could not be found.", "找不到指定的通道。",
                       15007);
  std::string query = "*", value;
  // -1 means no limit. An explicit 0 is accepted and yields no events.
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
      // Any value other than "true" leaves the order oldest first, without an error.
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
  // Checked after the options, so a malformed call gets the parameter error even when the process
  // isn't elevated.
  if (!elevated()) return readFailure(io, "Access is denied.", "拒绝访问。", 5);

  // The query forms in use: "*", and "*[System[...]]" with EventID comparisons (several
  // joined by "or") and an optional "TimeCreated[timediff(@SystemTime) <= ms]".
  std::set<long long> ids;
  long long windowMs = -1;
  if (trim(query) != "*") {
    // Only the prefix and the numbers of opening and closing brackets are checked here, not their
    // nesting. The ids and the time window are then picked out by pattern wherever they stand in
    // the query.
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
  std::vector<LoggedEvent> log =
      readLog(store, iequals(args[1], "Security") ? kSecurityFile : kRdpCoreTsFile);
  // Holds pointers into log, so log must not be changed or resized until the events are rendered.
  std::vector<const LoggedEvent*> picked;
  // Taken once, so that all events are measured against the same moment.
  long long now = nowTicks();
  for (const auto& e : log) {
    // An empty set means the query named no ids, and then every id passes.
    if (!ids.empty() && !ids.count(e.id)) continue;
    // Ticks become whole milliseconds by dividing by 10,000. An event 15,000,000 ticks old counts
    // as 1500 ms and still passes a window of 1500. An event later than now gives a negative age
    // and passes as well.
    if (windowMs >= 0 && (now - e.ticks) / 10000 > windowMs) continue;
    picked.push_back(&e);
  }
  // Written oldest first, but an event may be logged with an earlier time than the one
  // before it: order by time, then by record.
  std::stable_sort(picked.begin(), picked.end(), [](const LoggedEvent* a, const LoggedEvent* b) {
    return a->ticks != b->ticks ? a->ticks < b->ticks : a->record < b->record;
  });
  // Must come before the cut below: with newest first, a count of 5 then keeps the five latest
  // events instead of the five oldest.
  if (newestFirst) std::reverse(picked.begin(), picked.end());
  if (count >= 0 && static_cast<size_t>(count) < picked.size())
    picked.resize(static_cast<size_t>(count));
  // Only an estimate of the size per event, to spare repeated growth of the output; a wrong guess
  // costs time, not correctness.
  io.out.reserve(io.out.size() + picked.size() * 1600);
  for (const LoggedEvent* e : picked) renderEvent(*e, io.out);
  return 0;
}

namespace {

// One "add-event" request: its arguments checked, then its events appended to the log.
struct EventOrder {
  // addRdpAttack fills this struct by position, so the order of the fields matters: id, count,
  // secondsAgo, then ip, user and logonType.
  long long id = 0, count = 1, secondsAgo = 0;
  std::string ip, user, logonType;
};

bool parseEventOrder(const Args& args, EventOrder& order) {
  long long lt = 0;
  // The size test comes first because args[0] and args[1] are read without further checks. Later
  // arguments are positional: to give a logon type, count and user must be given too. On failure
  // order may be partly filled.
  if (args.size() < 2 || args.size() > 6 || !parseNumber(args[0], 0, 65535, order.id) ||
      (order.id != 4624 && order.id != 4625 && order.id != 140) ||
      (args.size() > 2 && !parseNumber(args[2], 1, 1000000, order.count)) ||
      (args.size() > 4 && !parseNumber(args[4], 0, 13, lt)) ||
      (args.size() > 5 && !parseNumber(args[5], 0, 1LL << 32, order.secondsAgo)))
    return false;
  // Fields of the log may hold neither tabs nor line breaks.
  for (const auto& a : args)
    if (a.find_first_of("\t\r\n") != std::string::npos) return false;
  order.ip = args[1];
  order.user = args.size() > 3 ? args[3] : "Administrator";
  // Without a logon type, a 4624 becomes type 10 and the other ids type 3. It stays text because
  // the data lists compare it as text.
  order.logonType = args.size() > 4 ? args[4] : (order.id == 4624 ? "10" : "3");
  return true;
}

// Advances record through the reference, so the next order in the same log continues the
// numbering. With a count of 3, the events lie 2 ms, 1 ms and 0 ms before last.
void appendEvents(std::vector<LoggedEvent>& out, long long& record, const EventOrder& order,
                  long long now) {
  // The newest of the batch is secondsAgo old; the others precede it a millisecond apart.
  long long last = now - order.secondsAgo * 10000000;
  for (long long i = 0; i < order.count; ++i, ++record) {
    // A network failure is stored with port 0. Other events get a port between 49152 and 65151
    // from the record number; record 14000 gives 63152.
    bool network = order.logonType == "3" && order.id == 4625;
    out.push_back(LoggedEvent{order.id, last - (order.count - 1 - i) * 10000, record, order.ip,
                              network ? "0" : std::to_string(49152 + record % 16000), order.user,
                              order.logonType, computerName()});
  }
}

// What the event service hands its subscribers: every event logged, rendered as wevtutil
// prints it, one per line, in the order logged. Followers read what was appended; the feed
// starts again (empty) when it grows past kMaxFeedBytes.
const char* const kFeedFile = "events.feed";
const uintmax_t kMaxFeedBytes = 64u << 20;

// Receives just the newly added events, already numbered, and appends their XML to the feed.
void publish(Store& store, const std::vector<LoggedEvent>& added) {
  std::string text;
  for (const auto& e : added) renderEvent(e, text);
  std::error_code ec;
  auto mode = std::ios::binary | std::ios::app;
  // file_size returns the largest possible value on failure, for instance when the feed doesn't
  // exist yet, so the ec test keeps that from counting as too big. Opening without app empties the
  // file. The size is tested before writing, so one batch can carry the feed past the limit.
  if (fs::file_size(store.path(kFeedFile), ec) > kMaxFeedBytes && !ec) mode = std::ios::binary;
  std::ofstream f(store.path(kFeedFile), mode);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Appends to the logs, each of which keeps only its newest kMaxEvents events. With `apart`
// above zero each order is logged on its own, that long after the one before, as failures
// come in one at a time.
void writeEvents(Store& store, const std::vector<EventOrder>& orders,
                 std::chrono::milliseconds apart = std::chrono::milliseconds(0)) {
  // A log as held in memory during one writeEvents call. Later batches go on from it without
  // reading the file again, which relies on nobody else writing the file meanwhile.
  struct OpenLog {
    std::vector<LoggedEvent> events;
    long long next = kFirstRecord;
    bool read = false;
  };
  std::map<std::string, OpenLog> logs;
  std::vector<std::vector<EventOrder>> batches;
  if (apart.count() > 0)
    for (const auto& order : orders) batches.push_back({order});
  else
    batches.push_back(orders);
  for (size_t b = 0; b < batches.size(); ++b) {
    if (b > 0) std::this_thread::sleep_for(apart);
    // Within a batch the Security events are written and published before the RdpCoreTS ones,
    // whatever their order in the request. Separate batches keep the order of the requests across
    // both logs.
    for (const char* file : {kSecurityFile, kRdpCoreTsFile}) {
      std::vector<LoggedEvent> added;
      OpenLog& log = logs[file];
      const long long now = nowTicks();
      for (const auto& order : batches[b]) {
        // A pointer comparison, valid because fileOfEvent and this loop use the same two
        // constants. Equal text at another address would not match.
        if (fileOfEvent(order.id) != file) continue;
        if (!log.read) {
          log.events = readLog(store, file);
          // Numbering follows the last stored event, so it keeps rising after old events have been
          // dropped from the front.
          log.next = log.events.empty() ? kFirstRecord : log.events.back().record + 1;
          log.read = true;
        }
        appendEvents(added, log.next, order, now);
      }
      if (added.empty()) continue;
      log.events.insert(log.events.end(), added.begin(), added.end());
      std::string text;
      // Past the limit the whole file has to be rewritten, since dropping the oldest lines can't
      // be done by appending. With 99,999 events stored and 3 added, the first two go. Below the
      // limit only the new lines are appended.
      if (log.events.size() > kMaxEvents) {
        log.events.erase(log.events.begin(), log.events.end() - kMaxEvents);
        for (const auto& e : log.events) text += toLine(e);
        writeFileAtomic(store.path(file), text);
      } else {
        for (const auto& e : added) text += toLine(e);
        std::ofstream f(store.path(file), std::ios::binary | std::ios::app);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
      }
      // The log file has been written and closed by now, so a follower that sees an event in the
      // feed can also query it. The feed gets the entire batch, even events the log has just
      // trimmed.
      publish(store, added);
    }
  }
}

const char* kAddEventUsage =
    "usage: winsim add-event <4624|4625|140> <ip> [count] [user] [logonType] [secondsAgo]\n";
const char* kAddEventsUsage =
    "usage: winsim add-events [--apart MS]  (lines of add-event arguments on standard input;\n"
    "       with --apart each line is logged on its own, MS milliseconds after the one before)\n";

}  // namespace

// Returns 2 with the usage text for bad arguments, before any Store is opened, and 0 once the
// events are written.
int addEvents(const Args& args, Io& io) {
  EventOrder order;
  if (!parseEventOrder(args, order)) {
    io.err += kAddEventUsage;
    return 2;
  }
  Store store;
  writeEvents(store, {order});
  io.out += "added " + std::to_string(order.count) + " event(s) " + std::to_string(order.id) +
            " from " + order.ip + "\n";
  return 0;
}

int addEventLines(const Args& args, Io& io) {
  long long apartMs = 0;
  if (!(args.empty() ||
        (args.size() == 2 && args[0] == "--apart" && parseNumber(args[1], 0, 60000, apartMs)))) {
    io.err += kAddEventsUsage;
    return 2;
  }
  std::vector<EventOrder> orders;
  for (const auto& raw : split(io.input(), '\n')) {
    Args words;
    // Empty words are dropped, so several spaces between arguments do no harm. It also means that
    // a user name on these lines can't contain a space or be empty.
    for (const auto& w : split(trim(raw), ' '))
      if (!w.empty()) words.push_back(w);
    if (words.empty()) continue;
    EventOrder order;
    // All lines are parsed before anything is written, so one bad line means that no event of the
    // input is logged.
    if (!parseEventOrder(words, order)) {
      io.err += "winsim: bad line \"" + raw + "\"\n" + kAddEventUsage;
      return 2;
    }
    orders.push_back(order);
  }
  long long total = 0;
  // Sums the events, not the lines: two lines with counts 3 and 4 report 7.
  for (const auto& order : orders) total += order.count;
  Store store;
  writeEvents(store, orders, std::chrono::milliseconds(apartMs));
  io.out += "added " + std::to_string(total) + " event(s)\n";
  return 0;
}

int addRdpAttack(const Args& args, Io& io) {
  long long count = 1, secondsAgo = 0;
  // The empty test must stay ahead of the look at args[0]. Separators are refused here because
  // this function builds its orders directly and doesn't pass through parseEventOrder.
  if (args.empty() || args.size() > 3 || args[0].find_first_of("\t\r\n") != std::string::npos ||
      (args.size() > 1 && !parseNumber(args[1], 1, 1000000, count)) ||
      (args.size() > 2 && !parseNumber(args[2], 0, 1LL << 32, secondsAgo))) {
    io.err += "usage: winsim add-rdp-attack <ip> [count] [secondsAgo]\n";
    return 2;
  }
  // Each refused attempt: a 4625 without an address and the RdpCoreTS event with it.
  std::vector<EventOrder> orders;
  for (long long i = 0; i < count; ++i) {
    // One order per attempt gives all attempts in a log the same time, as a count above one would
    // space them a millisecond apart. Queries then order them by record number. Type 3 with id
    // 4625 also makes the port 0.
    orders.push_back({4625, 1, secondsAgo, "-", "administrator", "3"});
    // User and logon type stay empty because the XML of event 140 shows only the address.
    orders.push_back({140, 1, secondsAgo, args[0], "", ""});
  }
  Store store;
  writeEvents(store, orders);
  // Counts attempts, each of which adds two events: a count of 5 stores 10.
  io.out +=
      "added " + std::to_string(count) + " refused Remote Desktop logon(s) from " + args[0] + "\n";
  return 0;
}

// Lists the Security events first and the RdpCoreTS ones after them, each in order of writing and
// not merged by time. Since record numbers can repeat between the logs, the id is needed to tell
// which log an entry came from.
std::string dumpEvents(const Store& store) {
  Json events = Json::array();
  std::vector<LoggedEvent> all = readLog(store, kSecurityFile);
  for (auto& e : readLog(store, kRdpCoreTsFile)) all.push_back(std::move(e));
  for (const auto& e : all)
    events.push_back(Json{{"id", e.id},
                          {"ticks", e.ticks},
                          {"record", e.record},
                          {"ip", e.ip},
                          {"port", e.port},
                          {"user", e.user},
                          {"logonType", e.logonType},
                          {"computer", e.computer}});
  return dumpJson(Json{{"events", events}});
}

}  // namespace winsim
