// The values of version.h, from the definitions this one file is compiled with.
#include "core/version.h"

namespace qvx {

extern const std::string_view agentVersion = QVX_AGENT_VERSION;
extern const std::string_view legacyBuild = QVX_LEGACY_BUILD;
extern const std::string_view updateOrigin = QVX_UPDATE_ORIGIN;
extern const std::string_view updatePublicKey = QVX_UPDATE_PUBKEY;
extern const std::string_view geoOrigin = QVX_GEO_ORIGIN;

}  // namespace qvx
