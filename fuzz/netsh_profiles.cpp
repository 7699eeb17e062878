// The netsh profile listings ("show allprofiles", "show allprofiles logging"): the state
// lines give the three profiles in order, and the log file name is one trimmed line of
// the listing. A listing printed back from the states reads as the same states.
#include "firewall/listing_netsh.h"
#include "fuzz_support.h"
#include "reports/fwlog_path.h"
#include "util/text.h"

using namespace qvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view listing = fuzz::text(data, size);
  auto lines = profileStateLines(listing);
  auto profiles = profileStatesFromOutput(listing);
  FUZZ_CHECK(profiles.size() == 3 && profiles[0].name == "Domain" &&
             profiles[1].name == "Private" && profiles[2].name == "Public");
  for (size_t i = 0; i < 3; ++i) FUZZ_CHECK(profiles[i].enabled == (i < lines.size() && lines[i]));

  std::string english, chinese;
  for (bool on : lines) {
    english += std::string("State                                 ") + (on ? "ON" : "OFF") + "\n";
    chinese +=
        std::string("状态                                  ") + (on ? "启用" : "关闭") + "\n";
  }
  FUZZ_CHECK(profileStateLines(english) == lines && profileStateLines(chinese) == lines);

  std::string file = logFileNameValue(listing);
  FUZZ_CHECK(trimSpace(file) == file && file.find('\n') == std::string::npos);
  if (!file.empty()) {
    FUZZ_CHECK(listing.find(file) != std::string_view::npos);
    // After blanks one colon still counts as the label's ("FileName   : x"), so a name that
    // starts with a colon reads back only after the label's own colon.
    FUZZ_CHECK(logFileNameValue("FileName: " + file + "\n") == file);
    if (!file.starts_with(":") && !file.starts_with("："))
      FUZZ_CHECK(logFileNameValue("FileName                              " + file + "\n") == file);
  }
  return 0;
}
