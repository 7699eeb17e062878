// The few PowerShell statements the stand-in runs: output of quoted strings, assignments
// to the output encoding (no effect here), Restart-Service, and try/catch around them.
// Anything else is left to the caller, which refuses the script.
#include <functional>
#include <optional>

#include "tools.h"

namespace winsim {

namespace {

// Statements of a script: cut at ";" and line ends outside quotes, braces and brackets.
std::vector<std::string> statements(std::string_view script) {
  std::vector<std::string> out;
  std::string current;
  int depth = 0;
  char quote = 0;
  for (char c : script) {
    if (quote) {
      quote = c == quote ? 0 : quote;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '{' || c == '(' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ')' || c == ']') {
      --depth;
    } else if ((c == ';' || c == '\n') && depth == 0) {
      out.push_back(trim(current));
      current.clear();
      continue;
    }
    current += c;
  }
  out.push_back(trim(current));
  return out;
}

// The text inside the braces that open at or after from; npos in end when unbalanced.
std::string braced(std::string_view s, size_t from, size_t& end) {
  size_t open = s.find('{', from);
  end = std::string_view::npos;
  if (open == std::string_view::npos) return {};
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '{') ++depth;
    if (s[i] == '}' && --depth == 0) {
      end = i;
      return std::string(s.substr(open + 1, i - open - 1));
    }
  }
  return {};
}

// A single-quoted literal's value.
std::optional<std::string> literal(std::string_view s) {
  if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    out += s[i];
    if (s[i] == '\'') ++i;  // '' stands for one quote
  }
  return out;
}

struct Thrown {
  std::string message;
};

class Runner {
 public:
  // A dry run only checks that every statement is known.
  Runner(Io& io, bool dry) : io_(io), dry_(dry) {}

  // False when a statement is not one the stand-in knows.
  bool run(std::string_view script, std::optional<Thrown>& thrown) {
    for (const auto& st : statements(script)) {
      if (st.empty() || assignsEncoding(st)) continue;
      if (startsWithI(st, "try")) {
        if (!runTry(st)) return false;
      } else if (auto text = literal(st)) {
        line(io_.out, *text);
      } else if (iequals(st, "'ERR: ' + $_.Exception.Message")) {
        line(io_.out, "ERR: " + caught_);
      } else if (startsWithI(st, "Restart-Service ")) {
        restartService(st, thrown);
        if (thrown) return true;
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  static bool assignsEncoding(const std::string& st) {
    return startsWithI(st, "$OutputEncoding=") || startsWithI(st, "[Console]::OutputEncoding=");
  }

  bool runTry(const std::string& st) {
    size_t end;
    std::string body = braced(st, 3, end);
    if (end == std::string::npos) return false;
    size_t catchAt = lower(st).find("catch", end);
    std::string handler;
    if (catchAt != std::string::npos) handler = braced(st, catchAt, end);
    std::optional<Thrown> thrown;
    if (!run(body, thrown)) return false;
    if (dry_) {
      std::optional<Thrown> none;
      return run(handler, none);
    }
    if (!thrown) return true;
    caught_ = thrown->message;
    std::optional<Thrown> again;
    return run(handler, again);
  }

  // Restart-Service <name> [-Force] [-ErrorAction Stop|SilentlyContinue|Continue].
  void restartService(const std::string& st, std::optional<Thrown>& thrown) {
    auto words = split(st, ' ');
    std::string name, action = "continue";
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i].empty() || iequals(words[i], "-Force")) continue;
      if (iequals(words[i], "-ErrorAction") && i + 1 < words.size())
        action = lower(words[++i]);
      else if (name.empty())
        name = words[i];
    }
    if (dry_) return;
    std::string error = restart(name);
    if (error.empty()) return;
    if (action == "stop")
      thrown = Thrown{error};
    else if (action != "silentlycontinue" && action != "ignore")
      line(io_.err, "Restart-Service : " + error);
  }

  // Stops and starts the service; the error PowerShell reports, or empty.
  std::string restart(const std::string& name) {
    Store store;
    std::string key;
    Json* svc = nullptr;
    for (auto& [k, s] : store.get("services").items())
      if (iequals(k, name)) {
        key = k;
        svc = &s;
      }
    if (!svc)
      return tr("Cannot find any service with service name '" + name + "'.",
                "找不到任何服务名称为“" + name + "”的服务。");
    std::string shown = svc->value("display", key) + " (" + key + ")";
    if (!elevated())
      return tr(
          "Service '" + shown + "' cannot be stopped due to the following error: Cannot open " +
              key + " service on computer '.'.",
          "由于以下错误，无法停止服务“" + shown + "”: 无法打开计算机“.”上的 " + key + " 服务。");
    if (takeDrop(store, "powershell")) return "";
    bool disabled = svc->value("start", "auto") == "disabled";
    (*svc)["state"] = disabled ? "stopped" : "running";
    if (!disabled) serviceStarted(store, key, *svc);
    store.save("services");
    if (disabled)
      return tr(
          "Service '" + shown + "' cannot be started due to the following error: Cannot " +
              "start service " + key + " on computer '.'.",
          "由于以下错误，无法启动服务“" + shown + "”: 无法启动计算机“.”上的服务 " + key + "。");
    return "";
  }

  Io& io_;
  bool dry_;
  std::string caught_;
};

}  // namespace

std::optional<int> runPowerShellStatements(const std::string& script, Io& io) {
  Io unused;
  std::optional<Thrown> thrown;
  if (!Runner(unused, true).run(script, thrown)) return std::nullopt;
  Runner(io, false).run(script, thrown);
  if (!thrown) return 0;
  line(io.err, thrown->message);  // a terminating error outside try ends the script
  return 1;
}

}  // namespace winsim
