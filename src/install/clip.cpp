#include "install/clip.h"

#include "platform/process.h"

namespace qvx {

bool copyClip(const std::string& text) {
  platform::ProcessSpec launch{"clip", {}};
  launch.input = text;
  auto r = platform::runProcess(launch);
  return r.outcome == platform::ProcessOutcome::Exited && r.exitCode == 0;
}

}  // namespace qvx
