#pragma once
// A directory that refuses every change for the life of the object, also to root (which
// ignores file permissions): a read-only bind mount of the directory onto itself, so it
// keeps what it holds. Linux only.
#include <filesystem>
#include <string>

namespace qvx::test {

class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(std::filesystem::path dir);
  ~ReadOnlyDir();
  ReadOnlyDir(const ReadOnlyDir&) = delete;
  ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

  // Whether the directory is read-only now; why not when it is not.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace qvx::test
