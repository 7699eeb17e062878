#pragma once
// The agent builds made for the self-update tests (tests/update-builds: Quorvex-131,
// Quorvex-132, Quorvex-legacy, Quorvex-broken), the key they trust and the port of the
// download server and the region service they ask: those of the build directory, or the
// ones the environment names (QVX_UPDATE_BUILDS, QVX_TEST_UPDATE_KEY, QVX_TEST_UPDATE_PORT,
// QVX_TEST_GEO_PORT).
#include <filesystem>
#include <string>

namespace qvx::test {

// The build's path; exe adds ".exe" (the Windows builds).
std::filesystem::path updateBuild(const std::string& name, bool exe = false);
// The private key that signs for those builds.
std::filesystem::path updateKey();
// The port of https://localhost the builds fetch updates from.
int updatePort();
// The port of https://localhost the builds ask for regions (QVX_TEST_GEO_PORT).
int geoPort();

}  // namespace qvx::test
