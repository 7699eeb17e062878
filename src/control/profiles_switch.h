#pragma once
// Switching the firewall on or off without cutting off the manager or Remote Desktop.
#include "firewall/changes.h"
#include "firewall/way_in.h"

namespace qvx {

// Switches all three profiles. Switching on first opens the agent's ports and the Remote
// Desktop port, and refuses unless both are confirmed open for TCP (the agent's from the
// caller). The report's lines are joined by " | "; on failure the error's message is the
// report.
Report fwSetProfiles(bool on, const WayIn& way);

}  // namespace qvx
