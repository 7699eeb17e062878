// The background check's memory of its last offer, in update-offer.json: what counts as
// refused, and which roll-back marks it.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/temp_dir.h"
#include "update/update_offer.h"

namespace qvx {
namespace {

const std::string kAddress = "https://dl.example/dl/Quorvex.exe";

TEST(UpdateOffer, RefusedOnlyWhenDiscardedOrRolledBackForTheSameVersionAndAddress) {
  test::DataDirScope data;
  EXPECT_FALSE(offerRefused("132", kAddress)) << "nothing remembered";
  // The fields are version, address, reported and state, in that order; the file stores them with
  // sorted keys.
  saveUpdateOffer({"132", kAddress, "131", std::string(kOfferDiscarded)});
  EXPECT_EQ(platform::readFile(updateOfferPath()).value_or(""),
            R"({"address":"https://dl.example/dl/Quorvex.exe","reported":"131",)"
            R"("state":"discarded","version":"132"})");
  EXPECT_TRUE(offerRefused("132", kAddress));
  EXPECT_FALSE(offerRefused("133", kAddress));
  EXPECT_FALSE(offerRefused("132", "https://dl.example/dl/other.exe"));

  // Saving replaces the earlier record, so the discarded state of the same version and address no
  // longer counts.
  saveUpdateOffer({"132", kAddress, "132", std::string(kOfferInstalling)});
  EXPECT_FALSE(offerRefused("132", kAddress)) << "being installed, not refused";

  // Damaged JSON loads as no offer at all, the same outcome as a missing file, so a broken record
  // cannot block an update.
  ASSERT_TRUE(platform::writeFileAtomic(updateOfferPath(), "{not json", false));
  EXPECT_FALSE(offerRefused("132", kAddress)) << "an unreadable memory refuses nothing";
  EXPECT_FALSE(loadUpdateOffer());
}

TEST(UpdateOffer, ARollBackMarksOnlyTheOfferOfItsOwnBuildBeingInstalled) {
  test::DataDirScope data;
  EXPECT_FALSE(markOfferRolledBack("134")) << "nothing remembered";

  saveUpdateOffer({"134", kAddress, "134", std::string(kOfferInstalling)});
  EXPECT_FALSE(markOfferRolledBack("133")) << "another build's offer";
  // A roll-back reported for build 133 must leave the record of 134 as it was; the matching call
  // below then changes it.
  EXPECT_EQ(loadUpdateOffer()->state, kOfferInstalling);
  EXPECT_TRUE(markOfferRolledBack("134"));
  EXPECT_EQ(loadUpdateOffer()->state, kOfferRolledBack);
  EXPECT_TRUE(offerRefused("134", kAddress));

  // Version and address match here and only the state differs, which shows that a discarded offer
  // is not relabelled as rolled back.
  saveUpdateOffer({"134", kAddress, "134", std::string(kOfferDiscarded)});
  EXPECT_FALSE(markOfferRolledBack("134")) << "not being installed";
  EXPECT_EQ(loadUpdateOffer()->state, kOfferDiscarded);
}

}  // namespace
}  // namespace qvx
