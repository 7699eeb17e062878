// A new build that cannot run as a service, for the rollback of self-update: it replaces
// the installed build like any other (the agent's own --self-replace, and --version),
// and for anything else, the service's start included, exits at once with status 3.
#include "platform/env.h"
#include "settings/self_path.h"
#include "update/self_replace.h"
#include "util/print.h"

int main(int argc, char** argv) {
  using namespace qvx;
  platform::prepareConsole();
  auto args = platform::commandLineArgs(argc, argv);
  if (args.size() == 2 && args[1] == "--version") {
    println("133");
    return 0;
  }
  if (args.size() == 3 && args[1] == "--self-replace") {
    rememberStartedAs(args[0]);
    runSelfReplace(args[2]);
    return 0;
  }
  return 3;
}
