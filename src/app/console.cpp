#include "app/console.h"

#include <iostream>
#include <memory>
#include <string>

#include "app/background.h"
#include "control/server.h"
#include "firewall/listing.h"
#include "install/clip.h"
#include "platform/env.h"
#include "settings/config.h"
#include "settings/version.h"
#include "util/json.h"
#include "util/print.h"
#include "util/text.h"

namespace qvx {

namespace {
constexpr size_t kMaxConsoleLine = 64 * 1024;

// Reads one line of at most kMaxConsoleLine bytes; false at the end of input or on a
// longer line, which is not read further (nor held in memory).
bool readConsoleLine(std::string& line) {
  line.clear();
  std::streambuf* in = std::cin.rdbuf();
  for (;;) {
    int c = in->sbumpc();
    if (c == std::char_traits<char>::eof()) return !line.empty();
    if (c == '\n') return true;
    if (line.size() == kMaxConsoleLine) return false;
    line += static_cast<char>(c);
  }
}
}  // namespace

void runConsole() {
  Config cfg = loadConfig();
  println("═══ Quorvex (" + platform::runtimeDescription() + ") v" + std::string(agentVersion) +
          " ═══");
  println("Velmora 出品");
  println("端口: " + std::to_string(cfg.port) + "   token: " + cfg.token);
  if (copyClip(cfg.token)) println("(token 已复制到剪贴板)");

  platform::raiseOpenFileLimit();
  auto server = std::make_unique<Server>(cfg.port);
  server->Start();
  BackgroundTasks tasks;
  startAgentTasks(tasks);
  println("命令: list=带宽 / fwlist=防火墙规则 / banlist=封禁 / exit=退出");

  std::string line;
  while (readConsoleLine(line)) {
    std::string cmd = toLowerAscii(trimSpace(line));
    if (cmd == "exit" || cmd == "quit") break;
    if (cmd == "list") println(server->bandwidthJSON());
    if (cmd == "fwlist") {
      if (auto rules = fwList()) println(dumpIndented(fwRulesJson(rules.value())));
    }
    if (cmd == "banlist") {
      if (auto rows = fwBanList()) println(dumpIndented(rows.value()));
    }
  }
  // The server goes before the process tears down what its threads use: its tools are
  // ended and its connections closed.
  server->Stop();
  tasks.stopAll();
  server.reset();
}

}  // namespace qvx
