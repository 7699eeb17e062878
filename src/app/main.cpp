/*
 * Prepares the console and heap before runEntry does any work.
 */
#include "app/cli.h"
#include "platform/env.h"

int main(int argc, char** argv) {
  qvx::platform::prepareConsole();
  qvx::platform::limitHeapGrowth();
  return qvx::runEntry(qvx::platform::commandLineArgs(argc, argv));
}
