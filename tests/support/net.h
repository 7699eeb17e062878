#pragma once

namespace qvx::test {

// A TCP port on loopback that was free at the time of the call.
int freePort();

}  // namespace qvx::test
