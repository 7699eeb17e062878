// A small command-line face of the service manager interface, so tests on the Linux side
// can drive the Windows service manager under Wine through the agent's own code:
//   scm_tool create NAME EXE [ARGS...] | start NAME | query NAME | interrogate NAME |
//            stop NAME | delete NAME | cmdline NAME | recovery NAME
// Prints one line: the answer, or "error: " and the error text (exit status 1).
#include <cstdio>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/service.h"
#include "util/print.h"

using namespace qvx;
using namespace qvx::platform;

namespace {

int fail(const std::string& message) {
  println("error: " + message);
  return 1;
}

int report(const Status& s) {
  if (!s.ok()) return fail(s.error());
  println("ok");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  prepareConsole();
  auto args = commandLineArgs(argc, argv);
  if (args.size() < 3) return fail("usage: scm_tool VERB NAME [...]");
  const std::string& verb = args[1];
  const std::string& name = args[2];
  auto scm = ServiceManager::connect();
  if (!scm.ok()) return fail(scm.error());
  if (verb == "create") {
    if (args.size() < 4) return fail("create needs an executable");
    ServiceDefinition def{name, name + " (test)", "service test", args[3],
                          std::vector<std::string>(args.begin() + 4, args.end())};
    auto svc = scm.value().create(def);
    if (!svc.ok()) return fail(svc.error());
    return report(svc.value().setRecovery(
        {{true, std::chrono::seconds(5)}, {true, std::chrono::seconds(10)}, {false, {}}}, 86400));
  }
  auto svc = scm.value().open(name);
  if (!svc.ok()) return fail(svc.error());
  Service& s = svc.value();
  if (verb == "start") return report(s.start());
  if (verb == "stop") return report(s.stop());
  if (verb == "delete") return report(s.remove());
  if (verb == "query" || verb == "interrogate") {
    auto st = verb == "query" ? s.queryState() : s.interrogate();
    if (!st.ok()) return fail(st.error());
    println(std::to_string(st.value()));
    return 0;
  }
  if (verb == "cmdline") {
    auto line = s.queryCommandLine();
    if (!line.ok()) return fail(line.error());
    println(line.value());
    return 0;
  }
  if (verb == "recovery") {
    auto r = s.queryRecovery();
    if (!r.ok()) return fail(r.error());
    std::string out = "reset=" + std::to_string(r.value().second);
    for (const auto& a : r.value().first)
      out +=
          std::string(" ") + (a.restart ? "restart/" : "none/") + std::to_string(a.delay.count());
    println(out);
    return 0;
  }
  return fail("unknown verb " + verb);
}
