// A scriptable stand-in for powershell in tests. It appends the argument vector it got
// as one JSON line to $PSDOUBLE_DIR/calls.jsonl and answers as $PSDOUBLE_DIR/response.json
// says: {"delayMs":0,"stdout":"","stderr":"","exit":0,"writeMarker":false,"writeOut":null}.
// writeOut (and writeMarker) write the result files named in the script's epilogue;
// writeOut "@script" writes the first line of the caller's script.
// Optional members: "probe", the answer to the NetSecurity probe (-NoProfile -Command
// <text>); "responses", a list of answers that script runs take one by one, in order,
// before the top-level fields answer again.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "platform/files.h"
#include "util/json.h"

using qvx::Json;

namespace {

// The body of a single-quoted PowerShell literal back to a path.
std::string unquote(const std::string& body) {
  std::string s = std::regex_replace(body, std::regex("''"), "'");
  return std::regex_replace(s, std::regex(R"(\\\\)"), "\\");
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("PSDOUBLE_DIR");
  if (!dir) {
    std::fputs("PSDOUBLE_DIR is not set\n", stderr);
    return 99;
  }
  std::string base = dir;
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  {
    std::ofstream calls(base + "/calls.jsonl", std::ios::app);
    calls << qvx::dumpCompact(args) << "\n";
  }
  Json cfg = qvx::parseJson(qvx::platform::readFile(base + "/response.json").value_or("{}"))
                 .value_or(Json::object());
  bool probe =
      argc == 4 && std::string(argv[1]) == "-NoProfile" && std::string(argv[2]) == "-Command";
  if (probe && cfg.contains("probe") && cfg["probe"].is_object()) {
    cfg = cfg["probe"];
  } else if (!probe && cfg.contains("responses") && cfg["responses"].is_array()) {
    // The next answer of the sequence; its position is kept in a file beside the calls.
    std::string nextFile = base + "/next-response";
    size_t next = std::stoul(qvx::platform::readFile(nextFile).value_or("0"));
    std::ofstream(nextFile, std::ios::trunc) << next + 1;
    if (next < cfg["responses"].size()) cfg = cfg["responses"][next];
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(cfg.value("delayMs", 0)));

  std::string script = argc > 1 ? argv[argc - 1] : "";
  std::smatch m;
  if (cfg.value("writeMarker", false) &&
      std::regex_search(script, m,
                        std::regex(R"(WriteAllText\('([^']*(?:''[^']*)*\.run)', 'ok'\))")))
    std::ofstream(unquote(m[1]), std::ios::binary) << "ok";
  if (cfg.contains("writeOut") && cfg["writeOut"].is_string() &&
      std::regex_search(script, m,
                        std::regex(R"(WriteAllText\('([^']*(?:''[^']*)*)', \[string\]\$out\))"))) {
    std::string out = cfg["writeOut"];
    if (out == "@script") {
      std::string body =
          script.substr(script.find("; $OutputEncoding") == std::string::npos
                            ? 0
                            : script.find("UTF8; ", script.find("$OutputEncoding")) + 6);
      out = body.substr(0, body.find('\n'));
    }
    std::ofstream(unquote(m[1]), std::ios::binary) << out;
  }
  std::string o = cfg.value("stdout", ""), e = cfg.value("stderr", "");
  std::fwrite(o.data(), 1, o.size(), stdout);
  std::fwrite(e.data(), 1, e.size(), stderr);
  return cfg.value("exit", 0);
}
