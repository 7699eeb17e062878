#pragma once
// The build's identity and the settings it was made with (CMakeLists.txt). They are
// defined in build_settings.cpp, the one file compiled with their values, so that a
// build with other values relinks the agent without compiling anything else again.
#include <chrono>
#include <string_view>

namespace qvx {

// The version text ("131").
extern const std::string_view agentVersion;

// "1" in the build for old machines, which has online update switched off.
extern const std::string_view legacyBuild;

// The download server of self-update: an https origin without a path.
extern const std::string_view updateOrigin;

// The key that signs updates: base64 of its DER SubjectPublicKeyInfo; empty in a build
// made without one, which then refuses every update.
extern const std::string_view updatePublicKey;

// The region-lookup service ("/ipdb?ip=" is asked there): an https origin without a path.
extern const std::string_view geoOrigin;

// How long after the start the background update check first looks (120 s).
extern const std::chrono::seconds firstUpdateCheckDelay;

}  // namespace qvx
