#include "core/clip.h"

#include "platform/process.h"

namespace qvx {

bool copyClip(const std::string& text) {
  platform::ProcessSpec spec{"cmd", {"/c", "clip"}};
  spec.input = text;
  auto r = platform::runProcess(spec);
  return r.outcome == platform::ProcessOutcome::Exited && r.exitCode == 0;
}

}  // namespace qvx
