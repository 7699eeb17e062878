#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/files.h"

namespace qvx::test {

std::string fixture(const std::string& name) {
  const char* dir = std::getenv("QVX_FIXTURES");
  std::string base = dir && *dir ? dir : "../shared/fixtures";
  auto text = platform::readFile(platform::pathFromUtf8(base + "/" + name));
  EXPECT_TRUE(text.has_value()) << "missing fixture " << name;
  return text.value_or("");
}

}  // namespace qvx::test
