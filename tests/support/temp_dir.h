#pragma once
// A fresh directory for one test, removed afterwards.
#include <filesystem>
#include <optional>
#include <string>

namespace qvx::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  template <typename Name>
  std::filesystem::path operator/(const Name& name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// Points ProgramData at a fresh temporary directory for the life of the object, so the
// agent's data directory is <temp>/Quorvex, and ProgramFiles at <temp>/Program Files, where
// --install puts the executable.
class DataDirScope {
 public:
  DataDirScope();
  ~DataDirScope();
  std::filesystem::path dataDir() const { return temp_.path() / "Quorvex"; }
  std::filesystem::path programData() const { return temp_.path(); }
  std::filesystem::path programDir() const { return temp_.path() / "Program Files" / "Quorvex"; }
  // Writes config.json in the data directory.
  void writeConfig(const std::string& json) const;

 private:
  TempDir temp_;
  std::optional<std::string> oldProgramData_, oldProgramFiles_;
};

}  // namespace qvx::test
