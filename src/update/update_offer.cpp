#include "update/update_offer.h"

#include "platform/files.h"
#include "settings/config.h"
#include "util/json.h"

namespace qvx {

std::filesystem::path updateOfferPath() {
  return dataDir() / "update-offer.json";
}

std::optional<UpdateOffer> loadUpdateOffer() {
  auto text = platform::readFile(updateOfferPath());
  if (!text) return std::nullopt;
  auto doc = parseJson(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto field = [&](const char* key) {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return UpdateOffer{field("version"), field("address"), field("reported"), field("state")};
}

void saveUpdateOffer(const UpdateOffer& offer) {
  Json doc{{"address", offer.address},
           {"reported", offer.reported},
           {"state", offer.state},
           {"version", offer.version}};
  (void)platform::writeFileAtomic(updateOfferPath(), dumpCompact(doc), false);
}

bool offerRefused(std::string_view version, std::string_view address) {
  auto offer = loadUpdateOffer();
  return offer && offer->version == version && offer->address == address &&
         (offer->state == kOfferDiscarded || offer->state == kOfferRolledBack);
}

bool markOfferRolledBack(std::string_view reported) {
  auto offer = loadUpdateOffer();
  if (!offer || offer->state != kOfferInstalling || offer->reported != reported) return false;
  offer->state = kOfferRolledBack;
  saveUpdateOffer(*offer);
  return true;
}

}  // namespace qvx
