#pragma once
// The background check's last offer and what became of it, in "update-offer.json" of the
// data directory. A build that turned out not to be newer than the running one, or that
// was rolled back because it did not keep running, is not downloaded again at the next
// check or after a restart; a version document that names another version or another
// address is a new offer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvx {

inline constexpr std::string_view kOfferInstalling = "installing";
inline constexpr std::string_view kOfferDiscarded = "discarded";
inline constexpr std::string_view kOfferRolledBack = "rolledBack";

struct UpdateOffer {
  std::string version;   // as the version document names it
  std::string address;   // where its build was downloaded
  std::string reported;  // what that build answered to "--version"
  std::string state;     // one of the three above
};

std::filesystem::path updateOfferPath();

// The remembered offer; nullopt when there is none or the file cannot be read.
std::optional<UpdateOffer> loadUpdateOffer();
// Replaces the remembered offer; a file that cannot be written is ignored.
void saveUpdateOffer(const UpdateOffer& offer);

// Whether the offer of that version at that address was discarded or rolled back before.
bool offerRefused(std::string_view version, std::string_view address);

// Called by the replacement process that rolls its own build back: the offer being
// installed, if it is this build (reported), is not to be taken again. True when it was.
bool markOfferRolledBack(std::string_view reported);

}  // namespace qvx
