#pragma once
// The agent builds made for the self-update tests (tests/update-builds: Quorvex-131,
// Quorvex-132, Quorvex-legacy, Quorvex-broken, Quorvex-dying) and the key they trust:
// those of the build directory, or the ones the environment names (QVX_UPDATE_BUILDS,
// QVX_TEST_UPDATE_KEY); and where they find the test servers.
#include <filesystem>
#include <string>

namespace qvx::test {

// The build's path; exe adds ".exe" (the Windows builds).
std::filesystem::path updateBuild(const std::string& name, bool exe = false);
// The private key that signs for those builds.
std::filesystem::path updateKey();
// Points the builds started with this data directory at https://localhost on the ports
// given, for updates and for regions (0: where nothing answers): they read test-origins.json there
// when they start. With firstCheckSeconds, their first background update check comes that
// long after the start instead of after 120 s.
void pointBuildsAt(const std::filesystem::path& dataDir, int updatePort, int geoPort,
                   int firstCheckSeconds = 0);

}  // namespace qvx::test
