// Makes uniquely named temporary directories with mkdtemp and deletes their trees when released.
// mkdtemp picks the name and creates the directory in one step, so two threads or processes
// never get the same directory.
#include "platform/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

void remove_tree(const std::filesystem::path& path) noexcept {
  if (path.empty()) {
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

TempDir TempDir::create() {
  const std::filesystem::path root = temporary_root();
  const std::string pattern = (root / ".tmpXXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    throw std::system_error(errno, std::system_category(),
                            "cannot create a temporary directory in " + root.string());
  }
  return TempDir(std::filesystem::path(name.data()));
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

}  // namespace platform
