// reg, sc, net, cmd (with ver, clip, fltmc, findstr, echo), clip and fltmc by themselves,
// auditpol and powershell, and
// the dispatch that applies pending misbehaviour before any of them runs.
#include "tools.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "agent_services.h"
#include "state.h"

namespace winsim {

namespace {

// --- reg ---

const std::pair<const char*, const char*> kRoots[] = {{"HKLM", "HKEY_LOCAL_MACHINE"},
                                                      {"HKCU", "HKEY_CURRENT_USER"},
                                                      {"HKCR", "HKEY_CLASSES_ROOT"},
                                                      {"HKU", "HKEY_USERS"},
                                                      {"HKCC", "HKEY_CURRENT_CONFIG"}};

// "HKLM\Path" -> "HKEY_LOCAL_MACHINE\Path" (the rest as typed); empty for a bad root.
std::string fullKey(std::string key) {
  while (!key.empty() && key.back() == '\\') key.pop_back();
  // For "hklm\Software\" the trailing backslash is already gone, root is "hklm", and the result is
  // "HKEY_LOCAL_MACHINE\Software". A bare root has no backslash: slash is npos, root is the whole
  // text and nothing is appended.
  size_t slash = key.find('\\');
  std::string root = key.substr(0, slash);
  for (auto [abbr, full] : kRoots)
    if (iequals(root, abbr) || iequals(root, full))
      return std::string(full) + (slash == std::string::npos ? "" : key.substr(slash));
  return {};
}

// Scans all keys because registry names ignore case while JSON member names do not. The pointer
// leads into the registry document itself, so changes made through it are part of what a later
// save writes.
Json* findKey(Json& reg, const std::string& key) {
  for (auto& [name, values] : reg.items())
    if (iequals(name, key)) return &values;
  return nullptr;
}

// Also hands back the name as it was first stored, so that a caller can write or erase under that
// spelling. storedName is left alone when nothing matches, which regTool's add relies on.
Json* findValue(Json& values, const std::string& name, std::string* storedName = nullptr) {
  for (auto& [n, v] : values.items())
    if (iequals(n, name)) {
      if (storedName) *storedName = n;
      return &v;
    }
  return nullptr;
}

// Numbers are kept as JSON numbers and shown in hexadecimal, so 10 prints as 0xa; other types are
// kept and shown as text. The longest result, "0x" with 16 digits, fits the buffer.
std::string regData(const Json& v) {
  std::string type = v.value("type", "REG_SZ");
  if (type == "REG_DWORD" || type == "REG_QWORD") {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", v.value("data", 0ULL));
    return buf;
  }
  return v.value("data", "");
}

int regError(Io& io, std::string_view en, std::string_view zh, int code = 1) {
  line(io.err, tr("ERROR: ", "错误: ") + tr(en, zh));
  return code;
}

int regOk(Io& io) {
  line(io.out, tr("The operation completed successfully.", "操作成功完成。"));
  line(io.out);
  return 0;
}

// Asks before overwriting or deleting without /f; true when the answer is yes.
bool confirm(Io& io, const std::string& question) {
  // The question has no line feed, since the answer is typed behind it. Only the first letter
  // counts, in either case; empty input is a no, so a run without input changes nothing.
  io.out += question;
  std::string answer = lower(trim(io.input()));
  if (!answer.empty() && answer[0] == 'y') return true;
  line(io.out);
  line(io.out, tr("The operation was canceled by the user.", "操作被用户取消。"));
  return false;
}

// Subkeys are not stored as such: they are derived from longer key names that begin with this key.
// A key therefore exists if it has an entry of its own or if another key lies below it, and only
// when both are lacking is it reported missing.
int regQuery(const std::string& key, const std::string& shownKey, const std::string* valueName,
             Io& io) {
  Store store;
  Json& reg = store.get("registry");
  Json* values = findKey(reg, key);
  std::vector<std::string> subkeys;
  for (auto& [name, unused] : reg.items()) {
    // With key "HKEY_CURRENT_USER\A", the name "HKEY_CURRENT_USER\A\B\C" gives the child "B".
    // Comparing with the backslash included keeps a sibling such as "HKEY_CURRENT_USER\AB" out,
    // and the find below keeps B from being listed once for each key under it.
    if (name.size() > key.size() + 1 && iequals(name.substr(0, key.size() + 1), key + "\\")) {
      std::string child = name.substr(key.size() + 1);
      child = child.substr(0, child.find('\\'));
      if (std::find(subkeys.begin(), subkeys.end(), child) == subkeys.end())
        subkeys.push_back(child);
    }
  }
  auto missing = [&] {
    return regError(io, "The system was unable to find the specified registry key or value.",
                    "系统找不到指定的注册表项或值。");
  };
  if (!values && subkeys.empty()) return missing();
  line(io.out);
  line(io.out, shownKey);
  if (valueName) {
    Json* v = values ? findValue(*values, *valueName) : nullptr;
    if (!v) {
      // The blank line and the key name are already in the output; a failed query must show only
      // the error on the error stream.
      io.out.clear();
      return missing();
    }
    line(io.out, "    " + *valueName + "    " + v->value("type", "REG_SZ") + "    " + regData(*v));
    line(io.out);
    return 0;
  }
  if (values)
    for (auto& [name, v] : values->items())
      line(io.out, "    " + name + "    " + v.value("type", "REG_SZ") + "    " + regData(v));
  line(io.out);
  for (const auto& child : subkeys) line(io.out, shownKey + "\\" + child);
  return 0;
}

}  // namespace

// Parses the options shared by the three verbs, then branches. Syntax errors are reported before
// access is checked, and the store is opened only once the command is known to be valid and
// allowed.
int regTool(const Args& args, Io& io) {
  auto syntax = [&](const char* verb) {
    line(io.err, tr("ERROR: Invalid syntax.", "错误: 无效语法。"));
    line(io.err, tr(std::string("Type \"REG ") + verb + " /?\" for usage.",
                    std::string("键入 \"REG ") + verb + " /?\" 以了解用法。"));
    return 1;
  };
  if (args.size() < 2) return syntax("/?");
  std::string verb = lower(args[0]);
  std::string key = fullKey(args[1]);
  if (key.empty()) return regError(io, "Invalid key name.", "无效项名。");
  std::string shownKey = key;
  // These point into args rather than copying, and null means the option was not given. That
  // differs from an option given with empty text.
  const std::string *valueName = nullptr, *type = nullptr, *data = nullptr;
  bool force = false;
  for (size_t i = 2; i < args.size(); ++i) {
    std::string a = lower(args[i]);
    bool hasNext = i + 1 < args.size();
    // An option that needs a value but stands last fails hasNext, matches no other branch and ends
    // as a syntax error.
    if (a == "/v" && hasNext)
      valueName = &args[++i];
    else if (a == "/t" && hasNext)
      type = &args[++i];
    else if (a == "/d" && hasNext)
      data = &args[++i];
    else if (a == "/f")
      force = true;
    else
      return syntax(verb == "add" ? "ADD" : verb == "delete" ? "DELETE" : "QUERY");
  }
  if (verb == "query") return regQuery(key, shownKey, valueName, io);
  bool machine = startsWithI(key, "HKEY_LOCAL_MACHINE");

  if (verb == "add") {
    if (!valueName) return syntax("ADD");
    std::string t = type ? lower(*type) : "reg_sz";
    // The default is a REG_SZ with the given data, or empty text without /d. The branches below
    // replace the value for numbers, change only its type for REG_EXPAND_SZ and refuse types they
    // don't know.
    Json value{{"type", "REG_SZ"}, {"data", data ? *data : ""}};
    if (t == "reg_dword" || t == "reg_qword") {
      std::string d = data ? *data : "0";
      unsigned long long n = 0;
      try {
        size_t used = 0;
        // used tells how many characters were read, so trailing text is refused: "12ab" stops
        // after 2 of 4. "0x1F" is read in base 16 and stored as 31. A REG_DWORD must also fit 32
        // bits; text that is no number, or too large for 64 bits, throws and ends as a syntax
        // error.
        n = std::stoull(d, &used, startsWithI(d, "0x") ? 16 : 10);
        if (used != d.size() || (t == "reg_dword" && n > 0xFFFFFFFFULL)) return syntax("ADD");
      } catch (...) {
        return syntax("ADD");
      }
      value = Json{{"type", t == "reg_dword" ? "REG_DWORD" : "REG_QWORD"}, {"data", n}};
    } else if (t == "reg_expand_sz") {
      value["type"] = "REG_EXPAND_SZ";
    } else if (t != "reg_sz") {
      return syntax("ADD");
    }
    if (machine && !elevated()) return regError(io, "Access is denied.", "拒绝访问。");
    Store store;
    Json& reg = store.get("registry");
    Json* values = findKey(reg, key);
    // A missing key is created in memory on the way. It reaches the disk only with the save below,
    // so answering no to the question does not save it.
    if (!values) values = &(reg[key] = Json::object());
    // Starts as the typed name and is replaced by the stored one if the value exists. Adding
    // "path" over an existing "Path" thus overwrites that value instead of leaving two that differ
    // only in case.
    std::string stored = *valueName;
    Json* existing = findValue(*values, *valueName, &stored);
    if (existing && !force &&
        !confirm(io, tr("Value " + *valueName + " exists, overwrite(Yes/No)? ",
                        "值 " + *valueName + " 已存在，要覆盖吗(Yes/No)? ")))
      return 0;
    // When takeDrop says yes, the change is neither made nor saved, and the tool still reports
    // success. This plays a system that silently loses a write, which a caller can notice only by
    // reading the value back. The other tools use takeDrop the same way under their own names.
    if (!takeDrop(store, "reg")) {
      (*values)[stored] = value;
      store.save("registry");
    }
    return regOk(io);
  }

  if (verb == "delete") {
    if (!valueName) return syntax("DELETE");
    if (machine && !elevated()) return regError(io, "Access is denied.", "拒绝访问。");
    Store store;
    Json& reg = store.get("registry");
    Json* values = findKey(reg, key);
    std::string stored;
    if (!values || !findValue(*values, *valueName, &stored))
      return regError(io, "The system was unable to find the specified registry key or value.",
                      "系统找不到指定的注册表项或值。");
    if (!force && !confirm(io, tr("Delete the registry value " + *valueName + " (Yes/No)? ",
                                  "删除注册表值 " + *valueName + " (Yes/No)? ")))
      return 0;
    if (!takeDrop(store, "reg")) {
      // erase compares exactly, so it needs the stored spelling and not the typed one. The key
      // stays even when its last value goes.
      values->erase(stored);
      store.save("registry");
    }
    return regOk(io);
  }
  return syntax("/?");
}

namespace {

// --- services: sc and net ---

Json* findService(Store& store, const std::string& name, std::string* key = nullptr) {
  // Matches the short name or either display name, ignoring case, as net accepts both. key
  // receives the short name under which the service is stored; the first match wins.
  for (auto& [k, svc] : store.get("services").items())
    if (iequals(k, name) || iequals(svc.value("display", ""), name) ||
        iequals(svc.value("displayZh", ""), name)) {
      if (key) *key = k;
      return &svc;
    }
  return nullptr;
}

// Falls back to the English name when the service has no Chinese one.
std::string displayName(const Json& svc) {
  std::string zh = svc.value("displayZh", "");
  return chinese() && !zh.empty() ? zh : svc.value("display", "");
}

// The status block of "sc query": labels stay English on every language of Windows. The
// machine's own services share a process; the agent's service has its own, takes the
// shutdown notice and shows its process id where sc queryex and sc start do.
struct ScKind {
  const char* type = "20  WIN32_SHARE_PROCESS";
  const char* shutdown = "IGNORES_SHUTDOWN";
  long pid = -1;  // printed when 0 or more
};

// Writes the state it is told and not the stored one, so start and stop can show a pending state
// while the store already holds the final one. A state that is none of the three named here prints
// as STOPPED.
void scStatus(std::string& out, const std::string& name, const std::string& state,
              const ScKind& kind = {}) {
  line(out);
  line(out, "SERVICE_NAME: " + name);
  line(out, std::string("        TYPE               : ") + kind.type + "  ");
  const std::string shutdown = kind.shutdown;
  if (state == "running") {
    line(out, "        STATE              : 4  RUNNING ");
    line(out, "                                (STOPPABLE, NOT_PAUSABLE, " + shutdown + ")");
  } else if (state == "start_pending") {
    line(out, "        STATE              : 2  START_PENDING ");
    line(out, "                                (NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)");
  } else if (state == "stop_pending") {
    line(out, "        STATE              : 3  STOP_PENDING ");
    line(out, "                                (STOPPABLE, NOT_PAUSABLE, " + shutdown + ")");
  } else {
    line(out, "        STATE              : 1  STOPPED ");
  }
  // Compares the text "stopped" itself: 1077 is the Windows code for a service that has not been
  // started since the last boot. The wait hint below is zero in the two settled states and nonzero
  // in the pending ones.
  line(out, state == "stopped" ? "        WIN32_EXIT_CODE    : 1077  (0x435)"
                               : "        WIN32_EXIT_CODE    : 0  (0x0)");
  line(out, "        SERVICE_EXIT_CODE  : 0  (0x0)");
  line(out, "        CHECKPOINT         : 0x0");
  line(out, state == "running" || state == "stopped" ? "        WAIT_HINT          : 0x0"
                                                     : "        WAIT_HINT          : 0x7d0");
  if (kind.pid >= 0) {
    line(out, "        PID                : " + std::to_string(kind.pid));
    line(out, "        FLAGS              : ");
  }
  line(out);
}

// Returns the Windows error code itself, which becomes the exit code of sc. A missing service thus
// ends with 1060 and a refused one with 5, unlike net, whose errors end with 2.
int scFailed(Io& io, const std::string& call, int code, std::string_view en, std::string_view zh) {
  line(io.out, "[SC] " + call + tr(" FAILED ", " 失败 ") + std::to_string(code) + ":");
  line(io.out);
  line(io.out, tr(en, zh));
  line(io.out);
  return code;
}

// The Store lives only for this lookup and is gone on return, so scTool and netTool hold none
// while they go on to the agent's services.
bool machineService(const std::string& name) {
  Store store;
  return findService(store, name) != nullptr;
}

int scFailedWith(Io& io, const std::string& call, const ServiceFailure& f) {
  return scFailed(io, call, f.code, f.en, f.zh);
}

int scSuccess(Io& io, const std::string& call) {
  line(io.out, "[SC] " + call + tr(" SUCCESS", " 成功"));
  line(io.out);
  return 0;
}

// pid keeps its default of -1, so the PID and FLAGS lines stay out unless a caller fills it in on
// a copy.
const ScKind kAgentKind{"10  WIN32_OWN_PROCESS", "ACCEPTS_SHUTDOWN"};

// sc for a service of the agent's stand-in registry.
int scAgentService(const std::string& verb, const AgentService& svc, Io& io) {
  // The query verbs come first because they work without elevation. Everything after the elevation
  // check needs it, and even an unknown verb is answered with access denied when it is lacking.
  const std::string name = svc.name();
  if (verb == "query" || verb == "queryex") {
    ScKind kind = kAgentKind;
    if (verb == "queryex") kind.pid = svc.pid();
    scStatus(io.out, name, svc.state(), kind);
    return 0;
  }
  if (verb == "qc") {
    scSuccess(io, "QueryServiceConfig");
    line(io.out, "SERVICE_NAME: " + name);
    line(io.out, "        TYPE               : 10  WIN32_OWN_PROCESS ");
    line(io.out, "        START_TYPE         : 2   AUTO_START");
    line(io.out, "        ERROR_CONTROL      : 0   IGNORE");
    std::string command = svc.def.value("executable", "");
    // Only a program path with a space gets quotes, so "C:\My App\a.exe" is quoted and "C:\a.exe"
    // is not. The arguments are appended just as they are stored.
    if (command.find(' ') != std::string::npos) command = "\"" + command + "\"";
    for (const auto& a : svc.def.value("args", Json::array()))
      command += " " + a.get<std::string>();
    line(io.out, "        BINARY_PATH_NAME   : " + command);
    line(io.out, "        LOAD_ORDER_GROUP   : ");
    line(io.out, "        TAG                : 0");
    line(io.out, "        DISPLAY_NAME       : " + svc.displayName());
    line(io.out, "        DEPENDENCIES       : ");
    line(io.out, "        SERVICE_START_NAME : LocalSystem");
    return 0;
  }
  if (verb == "qdescription") {
    scSuccess(io, "QueryServiceConfig2");
    line(io.out, "SERVICE_NAME: " + name);
    line(io.out, "DESCRIPTION:  " + svc.def.value("description", ""));
    line(io.out);
    return 0;
  }
  if (verb == "qfailure") {
    Json recovery = parseJson(readFile(svc.dir / "recovery.json"));
    // Anything but a JSON object counts as no recovery settings: the reset period then shows 0 and
    // no action lines follow.
    if (!recovery.is_object()) recovery = Json::object();
    scSuccess(io, "QueryServiceConfig2");
    line(io.out, "SERVICE_NAME: " + name);
    line(io.out, "        RESET_PERIOD (in seconds)    : " +
                     std::to_string(recovery.value("resetPeriod", 0)));
    line(io.out, "        REBOOT_MESSAGE               : ");
    line(io.out, "        COMMAND_LINE                 : ");
    bool first = true;
    for (const auto& a : recovery.value("actions", Json::array())) {
      std::string action = a.value("restart", false) ? "RESTART" : "NONE";
      // The label stands only before the first action; later ones are indented to the same column.
      line(io.out, std::string(first ? "        FAILURE_ACTIONS              : "
                                     : "                                       ") +
                       action + " -- Delay = " + std::to_string(a.value("delayMs", 0)) +
                       " milliseconds.");
      first = false;
    }
    line(io.out);
    return 0;
  }
  if (!elevated()) return scFailed(io, "OpenService", 5, "Access is denied.", "拒绝访问。");
  if (verb == "start") {
    // An empty result means the start worked; otherwise it carries the code and both texts to
    // print.
    if (auto f = startAgentService(svc)) return scFailedWith(io, "StartService", *f);
    ScKind kind = kAgentKind;
    // Read after the start, since the process id belongs to the process just started. The status
    // says START_PENDING because sc does not wait for the service to run.
    kind.pid = svc.pid();
    scStatus(io.out, name, "start_pending", kind);
    return 0;
  }
  if (verb == "stop") {
    if (auto f = stopAgentService(svc)) return scFailedWith(io, "ControlService", *f);
    scStatus(io.out, name, "stop_pending", kAgentKind);
    return 0;
  }
  if (verb == "delete") {
    if (auto f = deleteAgentService(svc)) return scFailedWith(io, "DeleteService", *f);
    return scSuccess(io, "DeleteService");
  }
  line(io.out,
       "[SC] winsim knows only query, queryex, qc, qdescription, qfailure, start, stop and "
       "delete for this service");
  return 1;
}

}  // namespace

int scTool(const Args& args, Io& io) {
  if (args.size() < 2) {
    line(io.out, "DESCRIPTION:");
    line(io.out, "        SC is a command line program used for communicating with the");
    line(io.out, "        Service Control Manager and services.");
    return 1;
  }
  std::string verb = lower(args[0]);
  // The machine's own services go first, so an agent service that shares a name with one of them
  // is not reached here. A name found in neither place falls through to error 1060 below.
  if (!machineService(args[1]))
    if (auto agent = findAgentService(args[1])) return scAgentService(verb, *agent, io);
  Store store;
  std::string key;
  Json* svc = findService(store, args[1], &key);
  if (!svc) {
    std::string call = verb == "query" ? "EnumQueryServicesStatus:OpenService" : "OpenService";
    return scFailed(io, call, 1060, "The specified service does not exist as an installed service.",
                    "指定的服务未安装。");
  }
  std::string state = svc->value("state", "running");
  if (verb == "query" || verb == "queryex") {
    scStatus(io.out, key, state);
    return 0;
  }
  if (!elevated()) return scFailed(io, "OpenService", 5, "Access is denied.", "拒绝访问。");
  if (verb == "config") {
    std::string start;
    // Accepts both spellings: "start= auto" arrives as two words and "start=auto" as one. If the
    // option is repeated, the last one counts; other options are passed over.
    for (size_t i = 2; i < args.size(); ++i) {
      if (iequals(args[i], "start=") && i + 1 < args.size())
        start = lower(args[++i]);
      else if (startsWithI(args[i], "start=") && args[i].size() > 6)
        start = lower(args[i].substr(6));
    }
    // Also catches a missing start=, because start is then still empty. 87 is the Windows code for
    // an invalid parameter.
    if (start != "auto" && start != "demand" && start != "disabled" && start != "delayed-auto") {
      line(io.out,
           "[SC] ChangeServiceConfig: winsim knows only start= auto|demand|disabled|"
           "delayed-auto");
      return 87;
    }
    if (!takeDrop(store, "sc")) {
      (*svc)["start"] = start;
      store.save("services");
    }
    line(io.out, tr("[SC] ChangeServiceConfig SUCCESS", "[SC] ChangeServiceConfig 成功"));
    return 0;
  }
  if (verb == "start" || verb == "stop") {
    bool starting = verb == "start";
    // The state is checked before the start type, so a running service that has been set to
    // disabled answers 1056 and not 1058. These checks come before takeDrop, so a refused command
    // does not reach it.
    if (starting && state == "running")
      return scFailed(io, "StartService", 1056, "An instance of the service is already running.",
                      "服务的实例已在运行中。");
    if (!starting && state != "running")
      return scFailed(io, "ControlService", 1062, "The service has not been started.",
                      "服务尚未启动。");
    if (starting && svc->value("start", "auto") == "disabled")
      return scFailed(io, "StartService", 1058,
                      "The service cannot be started, either because it is disabled or because "
                      "it has no enabled devices associated with it.",
                      "无法启动服务，原因可能是已被禁用或与其相关联的设备没有启动。");
    if (!takeDrop(store, "sc")) {
      (*svc)["state"] = starting ? "running" : "stopped";
      // Runs after the state is set and before the save, so what it changes in this service goes
      // out in the same write.
      if (starting) serviceStarted(store, key, *svc);
      store.save("services");
    }
    // Printed from the verb and not from the store, so the output is the same when the change was
    // dropped.
    scStatus(io.out, key, starting ? "start_pending" : "stop_pending");
    return 0;
  }
  line(io.out, "[SC] winsim knows only query, queryex, config, start and stop");
  return 1;
}

namespace {

// The message number appears only in the text; the exit code is 2 for all of them. netSystemError
// ends the same way.
int netHelp(Io& io, int msg, std::string_view en, std::string_view zh) {
  line(io.out, tr(en, zh));
  line(io.out);
  line(io.out, tr("More help is available by typing NET HELPMSG " + std::to_string(msg) + ".",
                  "请键入 NET HELPMSG " + std::to_string(msg) + " 以获得更多的帮助。"));
  line(io.out);
  return 2;
}

int netSystemError(Io& io, int code, std::string_view en, std::string_view zh) {
  line(io.out, tr("System error " + std::to_string(code) + " has occurred.",
                  "发生系统错误 " + std::to_string(code) + "。"));
  line(io.out);
  line(io.out, tr(en, zh));
  line(io.out);
  return 2;
}

}  // namespace

namespace {

// net start and net stop for a service of the agent's stand-in registry: they wait until
// the service runs or has stopped.
int netAgentService(bool starting, const AgentService& svc, Io& io) {
  const std::string d = svc.displayName();
  std::string state = svc.state();
  // State comes before elevation here, so starting a running service gives 2182 even without
  // rights. netTool keeps the same order for the machine's services.
  if (starting && state == "running")
    return netHelp(io, 2182, "The requested service has already been started.",
                   "请求的服务已经启动。");
  if (!starting && state != "running")
    return netHelp(io, 3521, "The " + d + " service is not started.", d + " 服务没有启动。");
  if (!elevated()) return netSystemError(io, 5, "Access is denied.", "拒绝访问。");
  if (starting) {
    if (auto f = startAgentService(svc)) {
      // A service that did not respond in time (1053) is reported by net as its own message 2186;
      // other failures keep their number as a system error.
      if (f->code == 1053)
        return netHelp(io, 2186, "The service is not responding to the control function.",
                       "服务没有响应控制功能。");
      return netSystemError(io, f->code, f->en, f->zh);
    }
    line(io.out, tr("The " + d + " service is starting.", d + " 服务正在启动 ."));
    line(io.out, tr("The " + d + " service was started successfully.", d + " 服务已经启动成功。"));
  } else {
    if (auto f = stopAgentService(svc)) return netSystemError(io, f->code, f->en, f->zh);
    line(io.out, tr("The " + d + " service is stopping.", d + " 服务正在停止."));
    // Polls every 100 ms and at most 300 times, so the pauses add up to no more than 30 seconds.
    for (int i = 0; i < 300 && svc.state() != "stopped"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    line(io.out, tr("The " + d + " service was stopped successfully.", d + " 服务已成功停止。"));
  }
  line(io.out);
  return 0;
}

}  // namespace

int netTool(const Args& args, Io& io) {
  std::string verb = args.empty() ? "" : lower(args[0]);
  if (verb != "start" && verb != "stop") {
    line(io.out, "winsim: net knows only start and stop");
    return 1;
  }
  std::string name;
  // A name with spaces may come unquoted, so all words after the verb are joined: "net stop Print
  // Spooler" looks for "Print Spooler".
  for (size_t i = 1; i < args.size(); ++i) name += (i > 1 ? " " : "") + args[i];
  if (!name.empty() && !machineService(name))
    if (auto agent = findAgentService(name)) return netAgentService(verb == "start", *agent, io);
  Store store;
  // Without a name, net start lists the running services. Only the machine's own are listed, since
  // the loop reads just the services document.
  if (args.size() == 1 && verb == "start") {
    line(io.out, tr("These Windows services are started:", "已经启动以下 Windows 服务:"));
    line(io.out);
    for (auto& [k, svc] : store.get("services").items())
      if (svc.value("state", "") == "running") line(io.out, "   " + displayName(svc));
    line(io.out);
    line(io.out, tr("The command completed successfully.", "命令成功完成。"));
    line(io.out);
    return 0;
  }
  std::string key;
  Json* svc = findService(store, name, &key);
  if (!svc) return netHelp(io, 2185, "The service name is invalid.", "服务名无效。");
  std::string state = svc->value("state", "running");
  bool starting = verb == "start";
  if (starting && state == "running")
    return netHelp(io, 2182, "The requested service has already been started.",
                   "请求的服务已经启动。");
  if (!starting && state != "running")
    return netHelp(io, 3521, "The " + displayName(*svc) + " service is not started.",
                   displayName(*svc) + " 服务没有启动。");
  if (!elevated()) return netSystemError(io, 5, "Access is denied.", "拒绝访问。");
  if (starting && svc->value("start", "auto") == "disabled")
    return netSystemError(io, 1058,
                          "The service cannot be started, either because it is disabled or "
                          "because it has no enabled devices associated with it.",
                          "无法启动服务，原因可能是已被禁用或与其相关联的设备没有启动。");
  // A dropped change skips the new state, the start hook and the save; the success text below is
  // printed all the same.
  if (!takeDrop(store, "net")) {
    (*svc)["state"] = starting ? "running" : "stopped";
    if (starting) serviceStarted(store, key, *svc);
    store.save("services");
  }
  std::string d = displayName(*svc);
  if (starting) {
    line(io.out, tr("The " + d + " service is starting.", d + " 服务正在启动 ."));
    line(io.out, tr("The " + d + " service was started successfully.", d + " 服务已经启动成功。"));
  } else {
    line(io.out, tr("The " + d + " service is stopping.", d + " 服务正在停止."));
    line(io.out, tr("The " + d + " service was stopped successfully.", d + " 服务已成功停止。"));
  }
  line(io.out);
  return 0;
}

// --- auditpol ---

int auditpolTool(const Args& args, Io& io) {
  // Prints the code in hexadecimal and returns it as the exit code: 87 shows as 0x00000057 and 5
  // as 0x00000005.
  auto error = [&](int code, std::string_view en, std::string_view zh) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", code);
    line(io.out,
         tr(std::string("Error ") + hex + " occurred:", std::string("发生错误 ") + hex + ":"));
    line(io.out, tr(en, zh));
    line(io.out);
    return code;
  };
  std::string sub, success, failure;
  bool set = false, get = false;
  for (const auto& a : args) {
    std::string l = lower(a);
    if (l == "/set")
      set = true;
    else if (l == "/get")
      get = true;
    else if (startsWithI(a, "/subcategory:"))
      sub = a.substr(13);
    else if (startsWithI(a, "/success:"))
      success = lower(a.substr(9));
    else if (startsWithI(a, "/failure:"))
      failure = lower(a.substr(9));
    else
      return error(87, "The parameter is incorrect.", "参数错误。");
  }
  // Removes quotes that are part of the argument, as when /subcategory:"Logon" reaches the tool
  // with its quotes still on.
  if (sub.size() >= 2 && sub.front() == '"' && sub.back() == '"')
    sub = sub.substr(1, sub.size() - 2);
  // Equal flags mean that neither or both of /set and /get were given; exactly one is needed.
  if (set == get || sub.empty()) return error(87, "The parameter is incorrect.", "参数错误。");
  for (const auto& v : {success, failure})
    if (!v.empty() && v != "enable" && v != "disable")
      return error(87, "The parameter is incorrect.", "参数错误。");
  if (!elevated()) return error(5, "Access is denied.", "拒绝访问。");
  // The logon subcategory is the one in use; its GUID and its English name name the same.
  std::string key = iequals(sub, "{0CCE9215-69AE-11D9-BED3-505054503030}") ? "Logon" : sub;
  Store store;
  // The reference leads into the settings document, so the entry edited below is what the save
  // writes. Missing or malformed levels are replaced by defaults; /get does this too, but never
  // saves.
  Json& audit = store.get("settings")["audit"];
  if (!audit.is_object()) audit = Json::object();
  Json& entry = audit[key];
  if (!entry.is_object()) entry = Json{{"success", false}, {"failure", false}};
  if (set) {
    // Each half changes only when it was given: /set with just /failure:enable leaves the success
    // setting as it was.
    if (!success.empty()) entry["success"] = success == "enable";
    if (!failure.empty()) entry["failure"] = failure == "enable";
    if (!takeDrop(store, "auditpol")) store.save("settings");
    line(io.out, tr("The command was successfully executed.", "命令已成功执行。"));
    return 0;
  }
  bool s = entry.value("success", false), f = entry.value("failure", false);
  std::string setting = s && f ? tr("Success and Failure", "成功和失败")
                        : s    ? tr("Success", "成功")
                        : f    ? tr("Failure", "失败")
                               : tr("No Auditing", "无审核");
  line(io.out, tr("System audit policy", "系统审核策略"));
  line(io.out, padTo(tr("Category/Subcategory", "类别/子类别"), 42) + tr("Setting", "设置"));
  line(io.out, tr("Logon/Logoff", "登录/注销"));
  line(io.out, padTo("  " + key, 42) + setting);
  line(io.out);
  return 0;
}

// --- powershell ---

int powershellTool(const Args& args, Io& io) {
  // Everything after the command switch is joined into one script, and switches before it are
  // ignored. The script is then tried against two fixed questions and at last against
  // runPowerShellStatements; without a command switch it ends with the error.
  std::string script;
  bool command = false;
  for (const auto& a : args) {
    if (command)
      script += (script.empty() ? "" : " ") + a;
    else if (a.size() > 2 && a[0] == '-' && startsWithI("-command", a))
      command = true;
  }
  if (command && lower(script).find("get-command get-netfirewallrule") != std::string::npos) {
    Store store;
    // The answer follows the netsecurity setting, no when it is absent, so a test can decide
    // whether the firewall cmdlets seem to be installed.
    line(io.out, store.get("settings").value("netsecurity", false) ? "yes" : "no");
    return 0;
  }
  // The version question the agent's diagnostics ask; Server 2019 ships 5.1.17763.
  if (command && script.ends_with("$PSVersionTable.PSVersion.ToString()")) {
    line(io.out, "5.1.17763.316");
    return 0;
  }
  // An empty result means the script was not understood, and only then does the run go on to the
  // error below.
  if (command)
    if (auto code = runPowerShellStatements(script, io)) return *code;
  line(io.err, "powershell: scripts are not supported by this stand-in");
  return 1;
}

namespace {

// --- cmd ---

struct Stage {
  // The first word is the program; the others are its arguments.
  std::vector<std::string> words;
  std::string outFile, errFile;  // "nul", a file, or empty (the pipe or the console)
  // Set by "2>&1": cmdTool then adds the error text to the output before either is delivered.
  bool errToOut = false;
};

// Splits a command line at unquoted "|" and into words; quotes are removed, "2>&1" and
// ">target" redirections are taken out of the words.
std::vector<Stage> parsePipeline(const std::string& text) {
  std::vector<Stage> stages(1);
  std::string word;
  // inWord is kept apart from the text so that "" counts as a word of its own, an empty argument,
  // while a run of blanks yields none.
  bool quoted = false, inWord = false;
  auto endWord = [&] {
    if (!inWord) return;
    Stage& s = stages.back();
    // This exact test must come before the "2>" prefix test, which would otherwise take "&1" for a
    // file name. Redirections are recognised word by word, so "2>nul" counts only when it stands
    // as its own word.
    if (word == "2>&1")
      s.errToOut = true;
    else if (word.rfind("2>", 0) == 0)
      s.errFile = word.substr(2);
    else if (word.rfind("1>", 0) == 0)
      s.outFile = word.substr(2);
    else if (word.rfind(">", 0) == 0)
      s.outFile = word.substr(1);
    else
      s.words.push_back(word);
    word.clear();
    inWord = false;
  };
  for (char c : text) {
    if (c == '"') {
      // The quote itself is not added to the word, but blanks and "|" inside quotes are: "a | b"
      // in quotes stays one word and starts no new stage.
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      endWord();
    } else if (!quoted && c == '|') {
      endWord();
      stages.emplace_back();
    } else {
      word += c;
      inWord = true;
    }
  }
  // The last word has no blank after it to end it.
  endWord();
  return stages;
}

int findstr(const Args& args, Io& io) {
  bool ignoreCase = false, invert = false, atStart = false, atEnd = false;
  // A line matches when any of these is found in it. "/c:a b" adds the single phrase "a b", while
  // the plain argument "a b" adds the two words "a" and "b".
  std::vector<std::string> needles;
  for (const auto& a : args) {
    if (a.size() >= 2 && a[0] == '/') {
      std::string l = lower(a);
      if (l == "/i")
        ignoreCase = true;
      else if (l == "/v")
        invert = true;
      else if (l == "/b")
        atStart = true;
      else if (l == "/e")
        atEnd = true;
      else if (l.rfind("/c:", 0) == 0)
        needles.push_back(a.substr(3));
      continue;  // /l, /r and the rest: plain text search either way
    }
    for (const auto& w : split(a, ' '))
      if (!w.empty()) needles.push_back(w);
  }
  if (needles.empty()) {
    line(io.err, "FINDSTR: Bad command line");
    return 2;
  }
  bool any = false;
  auto lines = split(io.input(), '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // after the last line feed
  for (const auto& ln : lines) {
    // The carriage return is taken off before matching; with it, /e would miss "abc" at the end of
    // "abc\r".
    std::string body = !ln.empty() && ln.back() == '\r' ? ln.substr(0, ln.size() - 1) : ln;
    std::string hay = ignoreCase ? lower(body) : body;
    bool hit = false;
    for (const auto& n : needles) {
      std::string needle = ignoreCase ? lower(n) : n;
      // The first place is enough for /b: if it is not 0, the text does not begin with the needle.
      // /e compares the tail separately, because the first place need not be the last, as with
      // "ab" in "ab cab".
      size_t at = hay.find(needle);
      if (at == std::string::npos) continue;
      if (atStart && at != 0) continue;
      if (atEnd && hay.size() < needle.size()) continue;
      if (atEnd && hay.compare(hay.size() - needle.size(), needle.size(), needle) != 0) continue;
      hit = true;
    }
    // With /v the sense turns round: a line is printed when none of the needles matched.
    if (hit != invert) {
      line(io.out, body);
      any = true;
    }
  }
  // The exit code tells whether a line was printed, not whether a needle matched; 2 above is kept
  // for a missing search text.
  return any ? 0 : 1;
}

// Runs what cmdTool handles without runTool. known tells the caller whether the name was one of
// these; when it is false the returned 0 means nothing and cmdTool looks for a tool instead.
int cmdBuiltin(const std::string& name, const Args& args, Io& io, bool& known) {
  known = true;
  if (name == "ver") {
    line(io.out);
    line(io.out, tr("Microsoft Windows [Version 10.0.17763.6893]",
                    "Microsoft Windows [版本 10.0.17763.6893]"));
    return 0;
  }
  if (name == "clip") {
    Store store;
    // The text lands in the state directory instead of a real clipboard, where a test can read it
    // back.
    writeFileAtomic(store.path("clipboard.txt"), io.input());
    return 0;
  }
  if (name == "fltmc") {
    // Listing filters needs elevation, so the exit code also tells a caller whether it has it: 0
    // with and 1 without.
    if (!elevated()) {
      line(io.out, tr("Access is denied.", "拒绝访问。"));
      return 1;
    }
    line(io.out);
    line(io.out, "Filter Name                     Num Instances    Altitude    Frame");
    line(io.out, "------------------------------  -------------  ------------  -----");
    line(io.out, "bindflt                                 1       409800         0");
    line(io.out, "WdFilter                                3       328010         0");
    line(io.out, "FileInfo                                3       40500          0");
    return 0;
  }
  if (name == "findstr") return findstr(args, io);
  if (name == "echo") {
    std::string text;
    for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
    line(io.out, text);
    return 0;
  }
  known = false;
  return 0;
}

// Sends one stream of one stage where it belongs: an empty target appends to console, "nul" drops
// the text and anything else overwrites that file. The file is written in binary mode so that the
// line ends stay as they are.
void deliver(const std::string& target, const std::string& text, std::string& console) {
  if (target.empty()) {
    console += text;
  } else if (!iequals(target, "nul")) {
    std::ofstream f(pathFrom(target), std::ios::binary | std::ios::trunc);
    f << text;
  }
}

}  // namespace

int cmdTool(const Args& args, Io& io) {
  size_t at = 0;
  while (at < args.size() && !iequals(args[at], "/c") && !iequals(args[at], "/k")) ++at;
  if (at == args.size()) {
    line(io.out, tr("Microsoft Windows [Version 10.0.17763.6893]",
                    "Microsoft Windows [版本 10.0.17763.6893]"));
    return 0;
  }
  // Arguments are joined with spaces and split again by parsePipeline, because the whole command
  // may come as one argument or as many. In both cases it ends up as the same text, as long as no
  // argument needs quotes of its own.
  std::string text;
  for (size_t i = at + 1; i < args.size(); ++i) text += (text.empty() ? "" : " ") + args[i];
  text = trim(text);
  // One outer pair of quotes is removed, so that a command passed as a single quoted text is
  // parsed into words and stages.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  auto stages = parsePipeline(text);
  int code = 0;
  // Carries the output of one stage to the next. The stages run one after the other, each finished
  // before the next begins, so the whole output is held in memory.
  std::optional<std::string> piped;
  for (size_t i = 0; i < stages.size(); ++i) {
    Stage& s = stages[i];
    Io sub;
    // The first stage reads cmd's own input, and only if it wants it.
    if (piped)
      sub.setInput(*piped);
    else if (i > 0)
      sub.setInput("");
    else if (io.givenInput())
      sub.setInput(*io.givenInput());
    // A stage without words, as in "a | | b", does nothing and passes empty input on.
    if (s.words.empty()) {
      code = 0;
      piped = "";
      continue;
    }
    std::string name = toolName(s.words[0]);
    Args rest(s.words.begin() + 1, s.words.end());
    bool known = false;
    // In "cmd /c reg query HKCU\A | findstr x" the first stage goes to runTool and the second is
    // handled here. The exit code is overwritten at each stage, so cmd ends with that of the last
    // one.
    code = cmdBuiltin(name, rest, sub, known);
    if (!known) {
      if (findTool(name)) {
        // Goes through runTool rather than calling the tool directly, so a tool started by cmd is
        // logged and can misbehave just as if it were run by itself. It may be cmd again.
        code = runTool(name, rest, sub);
      } else {
        line(sub.err,
             tr("'" + s.words[0] + "' is not recognized as an internal or external command,",
                "'" + s.words[0] + "' 不是内部或外部命令，也不是可运行的程序"));
        line(sub.err, tr("operable program or batch file.", "或批处理文件。"));
        code = 1;
      }
    }
    if (s.errToOut) {
      // Merging comes before delivery, so with ">nul 2>&1" both streams are dropped, and with
      // "2>&1 |" the next stage reads the errors too.
      sub.out += sub.err;
      sub.err.clear();
    }
    std::string errConsole;
    deliver(s.errFile, sub.err, errConsole);
    // Errors that are not redirected leave the pipeline at each stage and go to cmd's own error
    // stream; they are not piped on.
    io.err += errConsole;
    bool last = i + 1 == stages.size();
    std::string outConsole;
    // When the output went to a file or to nul, outConsole stays empty, and so does the input of
    // the next stage.
    deliver(s.outFile, sub.out, outConsole);
    if (last)
      io.out += outConsole;
    else
      piped = outConsole;
  }
  return code;
}

namespace {

// --- failures on request ---

int failAsTold(const std::string& tool, Io& io) {
  // Each tool fails in its own wording and on the stream where it usually reports: reg and
  // powershell on the error stream, the rest on the output. The exit code is 1 for all of them,
  // whatever code the text names, as scFailed's and netSystemError's results are ignored here.
  if (tool == "netsh") {
    line(io.out, netshServiceError());
  } else if (tool == "reg") {
    line(io.err, tr("ERROR: Access is denied.", "错误: 拒绝访问。"));
  } else if (tool == "sc") {
    scFailed(io, "OpenService", 5, "Access is denied.", "拒绝访问。");
  } else if (tool == "net") {
    netSystemError(io, 5, "Access is denied.", "拒绝访问。");
  } else if (tool == "wevtutil") {
    line(io.out, tr("Failed to read events. Access is denied.", "读取事件失败。拒绝访问。"));
  } else if (tool == "auditpol") {
    line(io.out, tr("Error 0x00000005 occurred:", "发生错误 0x00000005:"));
    line(io.out, tr("Access is denied.", "拒绝访问。"));
    line(io.out);
  } else {
    line(tool == "powershell" ? io.err : io.out, tr("Access is denied.", "拒绝访问。"));
  }
  return 1;
}

}  // namespace

// Cuts the directory and a final ".exe" and lowers the case, so "C:\Windows\System32\REG.EXE"
// becomes "reg". Both kinds of slash are accepted, and a name that is only ".exe" is kept.
std::string toolName(std::string_view program) {
  size_t cut = program.find_last_of("/\\");
  std::string name = lower(cut == std::string_view::npos ? program : program.substr(cut + 1));
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
    name.resize(name.size() - 4);
  return name;
}

// clip.exe and fltmc.exe are programs of their own, which cmd merely finds.
int clipTool(const Args& args, Io& io) {
  bool known = true;
  return cmdBuiltin("clip", args, io, known);
}
int fltmcTool(const Args& args, Io& io) {
  bool known = true;
  return cmdBuiltin("fltmc", args, io, known);
}

// Compares exactly against lower-case names, so callers pass what toolName returns. Null means
// there is no such tool, and cmdTool tests for that before calling runTool.
Tool findTool(std::string_view name) {
  static const std::pair<const char*, Tool> tools[] = {
      {"netsh", netshTool},       {"powershell", powershellTool},
      {"reg", regTool},           {"sc", scTool},
      {"net", netTool},           {"cmd", cmdTool},
      {"wevtutil", wevtutilTool}, {"auditpol", auditpolTool},
      {"clip", clipTool},         {"fltmc", fltmcTool}};
  for (auto [n, fn] : tools)
    if (name == n) return fn;
  return nullptr;
}

// Every tool run, one line each ("<tool> <args>") in <state>/calls.log: what tests and
// benchmarks count the agent's child processes by.
void logCall(const std::string& name, const Args& args) {
  // The line is put together first and handed over in a single write on an appending stream, so it
  // is added behind what earlier runs have logged.
  std::string line = name;
  for (const auto& a : args) line += " " + a;
  line += "\n";
  std::ofstream f(stateDir() / "calls.log", std::ios::binary | std::ios::app);
  f.write(line.data(), static_cast<std::streamsize>(line.size()));
}

// The single way into a tool. An unknown name ends with 1 and leaves no trace in the log. A known
// one is logged before any misbehaviour is applied, so runs that hang or fail are counted as well;
// "cmd /c reg query HKCU" leaves two lines, one for cmd and one for reg.
int runTool(const std::string& name, const Args& args, Io& io) {
  Tool tool = findTool(name);
  if (!tool) return 1;
  logCall(name, args);
  setCurrentRun(args);
  Misbehaviour m = takeMisbehaviour(name);
  // A hang and a failure can be combined: the tool first waits and then fails. With a hang alone
  // it does its normal work after the wait.
  if (m.hangSeconds > 0) sleepSeconds(m.hangSeconds);
  if (m.fail) return failAsTold(name, io);
  return tool(args, io);
}

}  // namespace winsim
