/*
 * Appends generated records to the log file that the stored firewall settings point to.
 * addFirewallLog checks its arguments, asks the stored service state and current profile whether
 * such a connection would be logged at all, and builds the whole text in memory before a single
 * append. firewallLogPath chooses the file, and firewallLogHeader supplies the top lines, which
 * are written only when the file is missing or empty.
 */
#include "events.h"

#include <cstdio>
#include <ctime>
#include <fstream>

namespace winsim {

namespace fs = std::filesystem;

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
  // Arguments are positional, so naming a protocol means giving the count and the action too.
  std::string action = args.size() > 3 ? lower(args[3]) : "drop";
  std::string proto = args.size() > 4 ? lower(args[4]) : "tcp";
  // For "rdp" the port stays 0 here and is looked up once the store is open.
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
    // Follows the port in the stored registry: with PortNumber set to 3390 the records carry 3390,
    // and without the value 3389.
    port = rdp.contains("PortNumber") ? rdp["PortNumber"].value("data", 3389LL) : 3389;
  }
  fs::path path = firewallLogPath(store);
  Json& fw = store.get("firewall");
  std::string current = fw.value("currentProfile", "Public");
  const Json& profile = fw["profiles"][current];
  std::string why;
  // The first reason found is the one reported. A missing service state counts as running and a
  // missing profile state as on, but a missing logging setting counts as off.
  if (store.get("services")["MpsSvc"].value("state", "running") != "running")
    why = "the firewall service MpsSvc is stopped";
  else if (!profile.value("state", true))
    why = "the " + current + " profile is off";
  else if (!profile.value(action == "drop" ? "logDropped" : "logAllowed", false))
    why = std::string(action == "drop" ? "LogDroppedConnections" : "LogAllowedConnections") +
          " is Disable in the " + current + " profile";
  // Being filtered out is a normal outcome, so the exit code is 0 and the reason goes to standard
  // output.
  if (!why.empty() && !force) {
    io.out +=
        "appended 0 record(s) to " + pathText(path) + ": " + why + " (--force writes anyway)\n";
    return 0;
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Has to be tested before the append below, because opening the stream creates the file.
  bool fresh = !fs::exists(path, ec) || fs::file_size(path, ec) == 0;
  std::time_t t = std::time(nullptr);
  std::tm tm = localTime(t);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string text = fresh ? firewallLogHeader() : "";
  const std::string serverAddress = "10.0.0.4";
  for (long long i = 0; i < count; ++i) {
    // Source ports step by 7 and wrap within 49152 to 65151. If t % 16000 is 15995, the first
    // record gets 65147 and the second 49152 + 2 = 49154. The time text is the same for all
    // records of one call.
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
