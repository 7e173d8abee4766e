// Makes uniquely named temporary directories with mkdtemp and deletes their trees when released.
// mkdtemp picks the name and creates the directory in one step, so two threads or processes
// never get the same directory.
#include "platform/temp_dir.hpp"

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "posix.hpp"

namespace platform {
namespace {

// TMPDIR when it is set and not empty, else /tmp; always absolute, so that the directory's path
// stays right when the process later changes its working directory.
std::filesystem::path temporary_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir == nullptr || *tmpdir == '\0') {
    return "/tmp";
  }
  return std::filesystem::absolute(tmpdir);
}

std::error_code remove_tree(const std::filesystem::path& path) noexcept {
  std::error_code error;
  if (!path.empty()) {
    std::filesystem::remove_all(path, error);
  }
  return error;
}

}  // namespace

TempDir TempDir::create() {
  const std::filesystem::path root = temporary_root();
  return TempDir(detail::make_unique_directory(root / ".tmpXXXXXX"));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove_tree(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  remove_tree(path_);
}

std::error_code TempDir::remove() noexcept {
  return remove_tree(std::exchange(path_, {}));
}

std::filesystem::path TempDir::keep() noexcept {
  return std::exchange(path_, {});
}

}  // namespace platform
