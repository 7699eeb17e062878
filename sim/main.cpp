// winsim: one program behind the names netsh, powershell, reg, sc, net, cmd, wevtutil,
// auditpol, clip and fltmc (chosen by the name it is started under), plus its own commands for
// tests and demos when started as winsim.
#include <cstdio>

#include "events.h"
#include "security_log.h"
#include "tools.h"

namespace winsim {

namespace {

const char* const kUsage =
    "usage: winsim <command>\n"
    "  reset                                   a freshly installed machine\n"
    "  lang [en|zh-CN]                         show or store the default language\n"
    "  add-event <4624|4625|140> <ip> [count] [user] [logonType] [secondsAgo]\n"
    "  add-events [--apart MS]                 add-event lines on standard input\n"
    "                                          (--apart: each line logged on its own)\n"
    "  add-rdp-attack <ip> [count] [secondsAgo] 4625s without address plus RdpCoreTS 140s\n"
    "  add-fwlog <src-ip> <dst-port|rdp> [count] [DROP|ALLOW] [TCP|UDP] [--force]\n"
    "  add-rule <netsh add rule arguments, group=<name> allowed>\n"
    "  set netsecurity yes|no                  what the PowerShell probe answers\n"
    "  set service <name> running|stopped|auto|demand|disabled ...\n"
    "  misbehave hang <tool> [seconds] [count|all] [--when TEXT]\n"
    "  misbehave drop <tool> [count|all] [--when TEXT]\n"
    "                                          changes print success and change nothing\n"
    "  misbehave fail <tool> [count|all] [--when TEXT]\n"
    "                                          the tool prints an error and exits 1\n"
    "                                          (--when: only runs whose words hold TEXT)\n"
    "  misbehave clear [tool]\n"
    "  dump rules|profiles|registry|services|events|settings|misbehave|clipboard\n"
    "  path [state|fwlog|clipboard]\n"
    "tools: netsh powershell reg sc net cmd wevtutil auditpol clip fltmc\n"
    "environment: WINSIM_STATE (state directory), WINSIM_LANG (en, zh-CN),\n"
    "             WINSIM_ADMIN (0: not elevated)\n";

// Exit code 2 stands for a bad command line, while main returns 1 for an exception.
int usage(Io& io) {
  io.err += kUsage;
  return 2;
}

// "all" becomes -1, which lies outside the accepted range of 1 to 1000000000, so a negative count
// can only mean every run.
bool parseCount(const std::string& s, long long& count) {
  if (iequals(s, "all")) {
    count = -1;
    return true;
  }
  return parseNumber(s, 1, 1000000000, count);
}

// Keeps one entry per kind and tool, so a second call for the same pair replaces the first. For
// example "hang netsh 5 all --when show" stores count -1, seconds 5 and when "show" under hang and
// netsh, and reports "netsh: hang 5 s, every run holding "show"".
int misbehave(const Args& given, Io& io) {
  Args a = given;
  std::string when;
  // Taken off the end first, so that the size checks further down count positional words only. An
  // empty text is refused because an empty when means that no condition was given.
  if (a.size() >= 2 && iequals(a[a.size() - 2], "--when")) {
    when = a.back();
    a.resize(a.size() - 2);
    if (when.empty()) return usage(io);
  }
  if (a.empty()) return usage(io);
  std::string kind = lower(a[0]);
  Store store;
  Json& mis = store.get("misbehave");
  if (kind == "clear") {
    if (a.size() == 1) {
      mis = Json::object();
    } else {
      // Each kind has its own map of tools, so clearing one tool visits all three. The contains
      // test matters: mis[k] would insert a null for a missing kind, and erase throws on a null.
      for (const char* k : {"hang", "drop", "fail"})
        if (mis.contains(k)) mis[k].erase(toolName(a[1]));
    }
    store.save("misbehave");
    io.out += "misbehaviour cleared\n";
    return 0;
  }
  if ((kind != "hang" && kind != "drop" && kind != "fail") || a.size() < 2) return usage(io);
  std::string tool = toolName(a[1]);
  if (!findTool(tool)) return usage(io);
  Json entry{{"count", 1}};
  // Only hang has a seconds word, which pushes its count one place to the right. A count for hang
  // therefore needs the seconds written out before it.
  size_t countAt = 2;
  if (kind == "hang") {
    long long seconds = 20;
    if (a.size() > 2 && !parseNumber(a[2], 1, 86400, seconds)) return usage(io);
    entry["seconds"] = seconds;
    countAt = 3;
  }
  long long count = 1;
  if (a.size() > countAt && !parseCount(a[countAt], count)) return usage(io);
  if (a.size() > countAt + 1) return usage(io);
  entry["count"] = count;
  if (!when.empty()) entry["when"] = when;
  mis[kind][tool] = entry;
  store.save("misbehave");
  io.out += tool + ": " + kind +
            (kind == "hang" ? " " + std::to_string(entry.value("seconds", 0)) + " s" : "") + ", " +
            (count < 0 ? std::string("every run") : "next " + std::to_string(count) + " run(s)") +
            (when.empty() ? "" : " holding \"" + when + "\"") + "\n";
  return 0;
}

int set(const Args& a, Io& io) {
  if (a.size() == 2 && iequals(a[0], "netsecurity") &&
      (iequals(a[1], "yes") || iequals(a[1], "no"))) {
    Store store;
    store.get("settings")["netsecurity"] = iequals(a[1], "yes");
    store.save("settings");
    return 0;
  }
  if (a.size() >= 3 && iequals(a[0], "service")) {
    Store store;
    Json& services = store.get("services");
    // Points into the store's own document, so changes made through it are what the save below
    // writes.
    Json* svc = nullptr;
    for (auto& [name, s] : services.items())
      if (iequals(name, a[1])) svc = &s;
    if (!svc) {
      io.err += "winsim: no service " + a[1] + " (known: MpsSvc, TermService)\n";
      return 2;
    }
    // The words can be combined: "stopped disabled" sets both state and start. When two words set
    // the same field, the later one stands. An unknown word returns before the save.
    for (size_t i = 2; i < a.size(); ++i) {
      std::string w = lower(a[i]);
      if (w == "running" || w == "stopped")
        (*svc)["state"] = w;
      else if (w == "auto" || w == "demand" || w == "disabled")
        (*svc)["start"] = w;
      else
        return usage(io);
    }
    store.save("services");
    return 0;
  }
  return usage(io);
}

int dump(const Args& a, Io& io) {
  if (a.size() != 1) return usage(io);
  std::string what = lower(a[0]);
  Store store;
  Json out;
  // Rules and profiles are two parts of the one firewall document, while the names handled by
  // store.get(what) are whole documents of their own. Events and the clipboard return early
  // because their text is not printed through dumpJson.
  if (what == "rules")
    out = store.get("firewall")["rules"];
  else if (what == "profiles")
    out = store.get("firewall")["profiles"];
  else if (what == "events") {
    io.out += dumpEvents(store) + "\n";
    return 0;
  } else if (what == "registry" || what == "services" || what == "settings" || what == "misbehave")
    out = store.get(what);
  else if (what == "clipboard") {
    io.out += readFile(store.path("clipboard.txt"));
    return 0;
  } else
    return usage(io);
  io.out += dumpJson(out) + "\n";
  return 0;
}

int path(const Args& a, Io& io) {
  std::string what = a.empty() ? "state" : lower(a[0]);
  // Answered without opening a store. The log path does need one, since it depends on the stored
  // current profile.
  if (what == "state") {
    io.out += pathText(stateDir()) + "\n";
    return 0;
  }
  Store store;
  if (what == "fwlog")
    io.out += pathText(firewallLogPath(store)) + "\n";
  else if (what == "clipboard")
    io.out += pathText(store.path("clipboard.txt")) + "\n";
  else
    return usage(io);
  return 0;
}

int lang(const Args& a, Io& io) {
  // Shows the language in effect as chinese() reports it, which need not be the stored setting.
  if (a.empty()) {
    io.out += std::string(chinese() ? "zh-CN" : "en") + "\n";
    return 0;
  }
  if (a.size() != 1 || (!iequals(a[0], "en") && !iequals(a[0], "zh-CN"))) return usage(io);
  Store store;
  store.get("settings")["lang"] = iequals(a[0], "en") ? "en" : "zh-CN";
  store.save("settings");
  // The setting has been saved all the same, so this is a note on the error stream and the exit
  // code stays 0.
  if (!envVar("WINSIM_LANG").empty())
    io.err += "winsim: WINSIM_LANG is set and still decides for this environment\n";
  return 0;
}

int winsimCommand(const Args& args, Io& io) {
  if (args.empty()) return usage(io);
  const std::string cmd = lower(args[0]);
  Args rest(args.begin() + 1, args.end());
  // Acts only when it stands alone. With extra words it falls through to the tool lookup and then
  // the usage text.
  if (cmd == "reset" && rest.empty()) {
    resetState();
    return 0;
  }
  if (cmd == "lang") return lang(rest, io);
  if (cmd == "add-event") return addEvents(rest, io);
  if (cmd == "add-events") return addEventLines(rest, io);
  if (cmd == "add-rdp-attack") return addRdpAttack(rest, io);
  if (cmd == "add-fwlog") return addFirewallLog(rest, io);
  if (cmd == "add-rule") return addRuleWithGroup(rest, io);
  if (cmd == "set") return set(rest, io);
  if (cmd == "misbehave") return misbehave(rest, io);
  if (cmd == "dump") return dump(rest, io);
  if (cmd == "path") return path(rest, io);
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    io.out += kUsage;
    return 0;
  }
  // "winsim netsh ..." runs a stand-in without a link of its name.
  if (findTool(toolName(cmd))) return runTool(toolName(cmd), rest, io);
  return usage(io);
}

}  // namespace

}  // namespace winsim

int main(int argc, char** argv) {
  using namespace winsim;
  std::vector<std::string> words = commandLine(argc, argv);
  // The name the program was started under decides: a tool name passes all further words to that
  // tool, and any other name makes the first word a winsim command.
  std::string name = toolName(words.empty() ? "winsim" : words[0]);
  // With no words at all, begin() + 1 would step past the end, so the empty range is built from
  // end() twice.
  Args args(words.empty() ? words.end() : words.begin() + 1, words.end());
  Io io;
  int code;
  try {
    code = findTool(name) ? runTool(name, args, io) : winsimCommand(args, io);
  } catch (const std::exception& e) {
    // Text gathered before the exception stays in io and is still written below, followed by this
    // message.
    io.err += std::string("winsim: ") + e.what() + "\n";
    code = 1;
  }
  // Output is held back until the command is done and written stream by stream, so the order in
  // which a command mixed the two is not kept.
  writeStdout(io.out);
  writeStderr(io.err);
  return code;
}
