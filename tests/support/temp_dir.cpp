#include "support/temp_dir.h"

#include <fstream>
#include <random>

#include "platform/env.h"
#include "platform/files.h"

namespace qvx::test {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("qvx-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

DataDirScope::DataDirScope()
    : oldProgramData_(platform::getEnv("ProgramData")),
      oldProgramFiles_(platform::getEnv("ProgramFiles")) {
  platform::setEnv("ProgramData", platform::pathToUtf8(temp_.path()));
  platform::setEnv("ProgramFiles", platform::pathToUtf8(temp_.path() / "Program Files"));
}

DataDirScope::~DataDirScope() {
  platform::setEnv("ProgramData", oldProgramData_.value_or(""));
  platform::setEnv("ProgramFiles", oldProgramFiles_.value_or(""));
}

void DataDirScope::writeConfig(const std::string& json) const {
  std::filesystem::create_directories(dataDir());
  std::ofstream(dataDir() / "config.json", std::ios::binary) << json;
}

}  // namespace qvx::test
