#pragma once
// The simulated Windows machine: one directory (WINSIM_STATE, default <temp>/winsim) of
// JSON documents shared by every winsim process, guarded by one lock file and written by
// rename. The agent's own service-manager stand-in keeps <state>/services/, which sc and
// net show and control beside the services below (agent_services.h).
//
//   firewall.json          rules, the three profiles with their logging settings
//   registry.json          registry values (PortNumber of RDP-Tcp and a few neighbours)
//   windows-services.json  MpsSvc and TermService: state and start type
//   security.evt           the Security log, one event per line
//   rdpcorets.evt          Remote Desktop's RdpCoreTS/Operational log, the same way
//   events.feed            every event as logged, rendered, for event subscribers
//   settings.json          NetSecurity presence, default language
//   misbehave.json         pending hangs, dropped changes and failures per tool
//   pfirewall.log          the firewall log (unless logging is pointed elsewhere)
//   clipboard.txt          what "clip" last received
//   calls.log              every tool run, "<tool> <args>" per line
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys.h"

namespace winsim {

using Json = nlohmann::json;

// What one tool run reads and writes. The dispatcher prints out and err when the tool
// returns, so tools can also be chained inside "cmd /c a | b".
struct Io {
  std::string out;
  std::string err;
  // Standard input: what an earlier stage of a pipe wrote, else the process's own input,
  // read on first use (most tools never read it).
  const std::string& input();
  void setInput(std::string text) { in_ = std::move(text); }
  const std::optional<std::string>& givenInput() const { return in_; }

 private:
  std::optional<std::string> in_;
};

// --- the environment of this run ---

std::filesystem::path stateDir();
// WINSIM_LANG ("en" or "zh-CN"), else the language stored by "winsim lang", else English.
bool chinese();
// False only when WINSIM_ADMIN is "0": the run then behaves as a process without elevation.
bool elevated();
// The English or the Simplified Chinese text, by the language of this run.
std::string tr(std::string_view en, std::string_view zh);
// Appends text and the console line end (CR LF).
void line(std::string& out, std::string_view text = "");

// --- the store ---

// Holds the state lock for its lifetime; documents are loaded on first use (their default
// content when the file is missing) and written back only by save().
// While a netsh script runs, its commands share the script's store: one lock and one
// reading for the whole script, and what they save is written when the script ends.
class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  Json& get(const std::string& doc);
  void save(const std::string& doc);
  std::filesystem::path path(const std::string& file) const { return dir_ / file; }

  // Makes this store the one every Store made until the scope ends works on.
  class ScriptScope {
   public:
    explicit ScriptScope(Store& store);
    ~ScriptScope();
    ScriptScope(const ScriptScope&) = delete;
    ScriptScope& operator=(const ScriptScope&) = delete;
  };

 private:
  void write(const std::string& doc);

  std::filesystem::path dir_;
  Store* shared_ = nullptr;  // the script's store, when one runs
  std::optional<FileLock> lock_;
  std::map<std::string, Json> docs_;
  std::set<std::string> unsaved_;  // saved by a command of a script, written at its end
};

// The content of a document on a freshly installed machine.
Json defaultDoc(const std::string& doc);
// An inbound allow rule for any protocol, port and address, with the given names.
Json rule(std::string name, std::string nameZh, std::string group, std::string groupZh);
// Every document back to its default, an empty firewall log (header only), no clipboard.
void resetState();
// Writes a whole file through a temporary file and a rename.
void writeFileAtomic(const std::filesystem::path& path, std::string_view content);
std::string readFile(const std::filesystem::path& path);
// A JSON text as a value; null when it does not parse.
Json parseJson(std::string_view text);
// Indented by two blanks, UTF-8 kept (broken UTF-8 replaced rather than thrown).
std::string dumpJson(const Json& value);

// What a service does as it starts: Remote Desktop (TermService) takes the port in the
// registry as the one it listens on ("listenPort").
void serviceStarted(Store& store, const std::string& name, Json& svc);

// --- misbehaviour ---

// The words of the tool run under way, so that a misbehaviour given "--when TEXT" is taken
// only by a run whose words hold TEXT (ignoring case).
void setCurrentRun(const std::vector<std::string>& words);

struct Misbehaviour {
  double hangSeconds = 0;  // sleep this long before doing anything
  bool fail = false;       // print the tool's error and exit 1
};
// Consumes one pending hang and one pending failure of the tool, if any.
Misbehaviour takeMisbehaviour(const std::string& tool);
// Consumes one pending dropped change of the tool; true when this change is to be lost.
bool takeDrop(Store& store, const std::string& tool);

// --- text helpers ---

std::string lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
std::string trim(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
bool startsWithI(std::string_view s, std::string_view prefix);
// Columns a console gives the text: two for CJK and full-width characters, one otherwise.
int displayWidth(std::string_view utf8);
// The text followed by blanks up to the column (at least nothing, never cut).
std::string padTo(std::string_view text, int column);
// A whole decimal number within [lo, hi].
bool parseNumber(std::string_view s, long long lo, long long hi, long long& out);

}  // namespace winsim
