/*
 * Keeps the simulated machine's state as JSON documents in one directory and gives the tools
 * shared helpers for text, language and planned failures. A tool makes a Store, which takes the
 * lock, changes a document through the reference get() returns, and calls save(), without which
 * the change is lost. While a ScriptScope is open, new Stores forward to the script's store and
 * their saves wait for its destructor. A document whose file is missing or unreadable comes from
 * defaultDoc(), which resetState() also uses to start afresh. Faults to be simulated are a
 * document too, used up entry by entry through consume().
 */
#include "state.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "events.h"

namespace winsim {

namespace fs = std::filesystem;

// --- environment ---

fs::path stateDir() {
  std::string v = envVar("WINSIM_STATE");
  if (!v.empty()) return pathFrom(v);
  return fs::temp_directory_path() / "winsim";
}

// The answer is worked out once per process, so a language stored during this run shows only in
// the next one. WINSIM_LANG wins over the stored setting, and text other than the two Chinese
// spellings gives English.
bool chinese() {
  static const bool zh = [] {
    std::string v = envVar("WINSIM_LANG");
    if (v.empty()) {
      // The default chosen with "winsim lang"; read without the lock, files are replaced
      // whole.
      Json j = parseJson(readFile(stateDir() / "settings.json"));
      if (j.is_object()) v = j.value("lang", "");
    }
    return iequals(v, "zh-CN") || iequals(v, "zh");
  }();
  return zh;
}

bool elevated() {
  return envVar("WINSIM_ADMIN") != "0";
}

std::string tr(std::string_view en, std::string_view zh) {
  return std::string(chinese() ? zh : en);
}

// Reads standard input at most once. Text given by setInput() fills the same slot, so a later pipe
// stage gets that and leaves the process's own input alone.
const std::string& Io::input() {
  if (!in_) in_ = readStdin();
  return *in_;
}

void line(std::string& out, std::string_view text) {
  out.append(text);
  out.append("\r\n");
}

// --- files ---

std::string readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Readers that take no lock, such as chinese(), see either the old file or the new one, not half
// of one. The process id keeps two processes from sharing a temporary file. When the rename fails,
// the old content stays and the temporary file is removed.
void writeFileAtomic(const fs::path& path, std::string_view content) {
  fs::path tmp = path;
  tmp += ".tmp" + std::to_string(processId());
  {
    // The inner block closes the stream before the rename: that flushes the buffered text, and
    // Windows refuses to rename a file that is still open without delete sharing.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
}

// The last argument turns exceptions off: bad text, the empty text of a missing file included,
// gives a discarded value. Its is_object() is false, which is what the callers test.
Json parseJson(std::string_view text) {
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

std::string dumpJson(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

fs::path ensureDir() {
  fs::path dir = stateDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::string fileOf(const std::string& doc) {
  if (doc == "services") return "windows-services.json";
  return doc + ".json";
}

// --- the freshly installed machine ---

const std::string kTerminalServerKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server";
// Built from the constant above it, so the two must stay in this order: strings in one source file
// are initialised from top to bottom.
const std::string kRdpTcpKey = kTerminalServerKey + "\\WinStations\\RDP-Tcp";

const char* const kLogFile = "%systemroot%\\system32\\LogFiles\\Firewall\\pfirewall.log";

Json profile(bool on) {
  return Json{{"state", on},
              {"logAllowed", false},
              {"logDropped", false},
              {"fileName", kLogFile},
              {"maxFileSize", 4096}};
}

// rule() fills in every field of an enabled inbound allow rule, so each block below sets only what
// differs. The loop yields one Remote Desktop rule for TCP and one for UDP.
Json defaultFirewall() {
  Json rules = Json::array();
  const char* rd = "Remote Desktop";
  const char* rdZh = "远程桌面";
  for (const char* proto : {"TCP", "UDP"}) {
    Json r = rule(std::string("Remote Desktop - User Mode (") + proto + "-In)",
                  std::string("远程桌面 - 用户模式(") + proto + "-In)", rd, rdZh);
    r["protocol"] = proto;
    r["localport"] = "3389";
    r["program"] = "%SystemRoot%\\system32\\svchost.exe";
    r["service"] = "termservice";
    r["description"] = std::string(
                           "Inbound rule for the Remote Desktop service to allow RDP "
                           "traffic. [") +
                       proto + " 3389]";
    r["descriptionZh"] =
        std::string("用于远程桌面服务的入站规则，以允许 RDP 通信。[") + proto + " 3389]";
    rules.push_back(r);
  }
  Json shadow = rule("Remote Desktop - Shadow (TCP-In)", "远程桌面 - 影子(TCP-In)", rd, rdZh);
  shadow["protocol"] = "TCP";
  shadow["edge"] = "Defer to application";
  shadow["program"] = "%SystemRoot%\\system32\\RdpSa.exe";
  shadow["description"] =
      "Inbound rule for the Remote Desktop service to allow shadowing of an existing Remote "
      "Desktop session. (TCP-In)";
  rules.push_back(shadow);

  Json echo = rule("File and Printer Sharing (Echo Request - ICMPv4-In)",
                   "文件和打印机共享(回显请求 - ICMPv4-In)", "File and Printer Sharing",
                   "文件和打印机共享");
  echo["enabled"] = false;
  echo["protocol"] = "ICMPv4";
  // ICMPv4 type 8 is the echo request; the rule matches it with any code.
  echo["icmp"] = Json::array({Json{{"type", "8"}, {"code", "Any"}}});
  echo["description"] = "Echo Request messages are sent as ping requests to other nodes.";
  rules.push_back(echo);

  Json winrm = rule("Windows Remote Management (HTTP-In)", "Windows 远程管理(HTTP-In)",
                    "Windows Remote Management", "Windows 远程管理");
  // Leaves out Public, which is the current profile below, so this rule is enabled but does not
  // cover the network the fresh machine is on.
  winrm["profiles"] = "Domain,Private";
  winrm["protocol"] = "TCP";
  winrm["localport"] = "5985";
  winrm["program"] = "System";
  winrm["description"] = "Inbound rule for Windows Remote Management via WS-Management. [TCP 5985]";
  rules.push_back(winrm);

  Json dns = rule("Core Networking - DNS (UDP-Out)", "核心网络 - DNS (UDP-Out)", "Core Networking",
                  "核心网络");
  dns["dir"] = "Out";
  dns["protocol"] = "UDP";
  // An outbound query goes to port 53 on the server, so the remote port is restricted and the
  // local one stays "Any".
  dns["remoteport"] = "53";
  dns["program"] = "%SystemRoot%\\system32\\svchost.exe";
  dns["service"] = "dnscache";
  dns["description"] = "Outbound rule to allow DNS requests.";
  rules.push_back(dns);

  return Json{{"profiles",
               {{"Domain", profile(true)}, {"Private", profile(true)}, {"Public", profile(true)}}},
              {"currentProfile", "Public"},
              {"rules", rules}};
}

Json dword(long long v) {
  return Json{{"type", "REG_DWORD"}, {"data", v}};
}

// Laid out as key, then value name, then type and data, the shape serviceStarted() walks. The port
// has to agree with the Remote Desktop rules above and with listenPort below, or the fresh machine
// would contradict itself.
Json defaultRegistry() {
  return Json{{kTerminalServerKey, {{"fDenyTSConnections", dword(0)}}},
              {kRdpTcpKey, {{"PortNumber", dword(3389)}}}};
}

Json defaultServices() {
  return Json{{"MpsSvc",
               {{"state", "running"},
                {"start", "auto"},
                {"display", "Windows Defender Firewall"},
                {"displayZh", "Windows Defender 防火墙"}}},
              {"TermService",
               {{"state", "running"},
                {"start", "demand"},
                {"listenPort", 3389},
                {"display", "Remote Desktop Services"},
                {"displayZh", "远程桌面服务"}}}};
}

// The documents resetState() puts back; a new one must be added here or it survives a reset.
const char* const kDocs[] = {"firewall", "registry", "services", "settings", "misbehave"};

}  // namespace

Json rule(std::string name, std::string nameZh, std::string group, std::string groupZh) {
  return Json{{"name", std::move(name)},
              {"nameZh", std::move(nameZh)},
              {"group", std::move(group)},
              {"groupZh", std::move(groupZh)},
              {"description", ""},
              {"descriptionZh", ""},
              {"enabled", true},
              {"dir", "In"},
              {"profiles", "Domain,Private,Public"},
              {"localip", "Any"},
              {"remoteip", "Any"},
              {"protocol", "Any"},
              {"icmp", Json::array()},
              {"localport", "Any"},
              {"remoteport", "Any"},
              {"edge", "No"},
              {"action", "Allow"},
              {"program", ""},
              {"service", ""}};
}

// Names without a branch, "misbehave" among them, start as an empty object, so a reset also clears
// pending faults.
Json defaultDoc(const std::string& doc) {
  if (doc == "firewall") return defaultFirewall();
  if (doc == "registry") return defaultRegistry();
  if (doc == "services") return defaultServices();
  if (doc == "settings") return Json{{"netsecurity", false}, {"lang", ""}};
  return Json::object();
}

// One Store spans the whole reset, so outside a script the lock is held from the first document to
// the last file. The error code lets files that do not exist pass.
void resetState() {
  Store store;
  for (const char* doc : kDocs) {
    store.get(doc) = defaultDoc(doc);
    store.save(doc);
  }
  std::error_code ec;
  fs::remove(store.path("clipboard.txt"), ec);
  fs::remove(store.path("security.evt"), ec);
  fs::remove(store.path("rdpcorets.evt"), ec);
  writeFileAtomic(firewallLogPath(store), firewallLogHeader());
}

// Key and value names are compared without case, as the Windows registry does, hence the scan in
// place of a direct lookup. With PortNumber set to 3390, listenPort stays 3389 until this runs. It
// changes svc in place and saves nothing; that is left to the caller.
void serviceStarted(Store& store, const std::string& name, Json& svc) {
  if (!iequals(name, "TermService")) return;
  long long port = 3389;  // what Remote Desktop falls back to without the value
  for (auto& [key, values] : store.get("registry").items())
    if (iequals(key, kRdpTcpKey) && values.is_object())
      for (auto& [value, v] : values.items())
        if (iequals(value, "PortNumber") && v.value("type", "") == "REG_DWORD")
          port = v.value("data", 3389LL);
  svc["listenPort"] = port;
}

// --- store ---

namespace {
Store* scriptStore = nullptr;
}

// dir_ is initialised first, so the directory exists before the lock file is opened in it. Inside
// a script no second lock is requested, as the script's store already holds one.
Store::Store() : dir_(ensureDir()), shared_(scriptStore) {
  if (!shared_) lock_.emplace(dir_ / ".lock");
}

// The body runs before the members are destroyed, so lock_ is still held during these writes. Only
// a script's store has entries here.
Store::~Store() {
  for (const auto& doc : unsaved_) write(doc);
}

// The store must outlive the scope, and Stores made within it must not outlive that store, since
// they keep a bare pointer. Scopes do not nest: the end sets null, not an earlier store.
Store::ScriptScope::ScriptScope(Store& store) {
  scriptStore = &store;
}

Store::ScriptScope::~ScriptScope() {
  scriptStore = nullptr;
}

// The file is read once per Store and then served from docs_. References stay valid while other
// documents load, because a std::map does not move its elements; callers rely on this when they
// hold one across further calls.
Json& Store::get(const std::string& doc) {
  if (shared_) return shared_->get(doc);
  auto it = docs_.find(doc);
  if (it != docs_.end()) return it->second;
  Json parsed = parseJson(readFile(dir_ / fileOf(doc)));
  Json value = parsed.is_object() ? parsed : defaultDoc(doc);
  return docs_.emplace(doc, std::move(value)).first->second;
}

// Inside a script only the name is noted. It is a set, so ten commands that save "firewall" cause
// one write, with the final content.
void Store::save(const std::string& doc) {
  if (shared_)
    shared_->unsaved_.insert(doc);
  else
    write(doc);
}

void Store::write(const std::string& doc) {
  writeFileAtomic(dir_ / fileOf(doc), dumpJson(get(doc)) + "\n");
}

// --- misbehaviour ---

namespace {

std::string& currentRun() {
  static std::string words;
  return words;
}

// Takes one use of a pending entry; a count of -1 never runs out. An entry with "when"
// waits for a run whose words hold that text.
bool consume(Json& kind, const std::string& tool, Json* entryOut) {
  if (!kind.is_object() || !kind.contains(tool)) return false;
  // A copy, because the erase calls below would destroy what a reference points to.
  Json entry = kind[tool];
  std::string when = entry.value("when", "");
  if (!when.empty() && lower(currentRun()).find(lower(when)) == std::string::npos) return false;
  long long count = entry.value("count", 1LL);
  if (count == 0) {
    kind.erase(tool);
    return false;
  }
  if (entryOut) *entryOut = entry;
  // A count of 3 goes to 2, then 1, then the entry is erased: three uses. An entry without a count
  // is good for one, and a negative count skips this block and stays.
  if (count > 0) {
    if (count == 1)
      kind.erase(tool);
    else
      kind[tool]["count"] = count - 1;
  }
  return true;
}

}  // namespace

// Words are joined by single blanks, so a "when" text may span several of them. Must run before
// the take functions, or such entries are matched against the previous words.
void setCurrentRun(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  currentRun() = joined;
}

// The local Store releases its lock on return, outside a script, so a caller that then sleeps for
// hangSeconds does not block other processes.
Misbehaviour takeMisbehaviour(const std::string& tool) {
  Misbehaviour m;
  Store store;
  Json& mis = store.get("misbehave");
  if (mis.empty()) return m;
  Json entry;
  // Indexing adds a null when there is no "hang" entry; consume() turns that down because it is
  // not an object.
  if (consume(mis["hang"], tool, &entry)) m.hangSeconds = entry.value("seconds", 20.0);
  m.fail = consume(mis["fail"], tool, nullptr);
  if (m.hangSeconds > 0 || m.fail) store.save("misbehave");
  return m;
}

// Works on the caller's store, whose lock is already held, so taking the drop and making the
// change it affects can happen under one lock.
bool takeDrop(Store& store, const std::string& tool) {
  Json& mis = store.get("misbehave");
  if (!mis.contains("drop")) return false;
  bool dropped = consume(mis["drop"], tool, nullptr);
  if (dropped) store.save("misbehave");
  return dropped;
}

// --- text ---

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Folds A to Z only, whatever the locale; the bytes of UTF-8 Chinese text pass unchanged and must
// match exactly.
bool iequals(std::string_view a, std::string_view b) {
  return lower(a) == lower(b);
}

bool startsWithI(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Gives at least one part and keeps empty ones: "" gives one empty part, and "a,,b" split at
// commas gives "a", "" and "b".
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

int displayWidth(std::string_view utf8) {
  int width = 0;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the length of the sequence. For 远 (E8 BF 9C) it is 3, the mask below
    // keeps 8, and the two following bytes make U+8FDC, which counts two columns.
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = c;
    if (len > 1) {
      cp = c & (0x3F >> (len - 1));
      // The size check stops a sequence cut off at the end of the text from being read past it.
      for (int k = 1; k < len && i + k < utf8.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    // CJK blocks and full-width forms take two console columns (two bytes in code page 936).
    width += (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
                     (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                     (cp >= 0xFFE0 && cp <= 0xFFE6)
                 ? 2
                 : 1;
    i += static_cast<size_t>(len);
  }
  return width;
}

// Pads by columns, not bytes: "远程" is 6 bytes but 4 columns wide, so padding to 10 adds 6 blanks.
std::string padTo(std::string_view text, int column) {
  std::string out(text);
  int w = displayWidth(text);
  if (w < column) out.append(static_cast<size_t>(column - w), ' ');
  return out;
}

bool parseNumber(std::string_view s, long long lo, long long hi, long long& out) {
  // Eighteen digits stay below 10^18, which fits a long long, so the sum below cannot overflow.
  // Leading zeros count towards the limit.
  if (s.empty() || s.size() > 18) return false;
  long long v = 0;
  for (char c : s) {
    // Signs and blanks are refused as well. On failure out keeps its value, so a caller can set a
    // default beforehand.
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace winsim
