// Makes uniquely named temporary directories with mkdtemp and deletes their trees when released.
// mkdtemp picks the name and creates the directory in one step, so two threads or processes
// never get the same directory.
//
// The registry of live directories is process-wide by nature: it is for the one moment when the
// program must end while the threads that own some directories are stuck, and only the end of
// the program, not their owners, can delete them.
#include "platform/temp_dir.hpp"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "posix.hpp"

namespace platform {
namespace {

// The paths of every TempDir that owns its tree.
class LiveTempDirs {
 public:
  static LiveTempDirs& instance() {
    static LiveTempDirs registry;
    return registry;
  }

  void add(const std::filesystem::path& path) {
    const std::scoped_lock lock(mutex_);
    paths_.insert(path);
  }

  // Whether path was listed (and so still owned by its TempDir); it no longer is afterwards.
  bool take(const std::filesystem::path& path) noexcept {
    const std::scoped_lock lock(mutex_);
    return paths_.erase(path) == 1;
  }

  std::set<std::filesystem::path> take_all() noexcept {
    const std::scoped_lock lock(mutex_);
    return std::exchange(paths_, {});
  }

 private:
  std::mutex mutex_;                       // guards paths_
  std::set<std::filesystem::path> paths_;  // the live directories
};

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
  // A tree that left the registry was already deleted by remove_live_temp_dirs.
  if (!path.empty() && LiveTempDirs::instance().take(path)) {
    std::filesystem::remove_all(path, error);
  }
  return error;
}

}  // namespace

TempDir TempDir::create() {
  const std::filesystem::path root = temporary_root();
  TempDir made(detail::make_unique_directory(root / ".tmpXXXXXX"));
  try {
    LiveTempDirs::instance().add(made.path_);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(std::exchange(made.path_, {}), ignored);
    throw;
  }
  return made;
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
  LiveTempDirs::instance().take(path_);
  return std::exchange(path_, {});
}

void remove_live_temp_dirs() noexcept {
  for (const std::filesystem::path& path : LiveTempDirs::instance().take_all()) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

}  // namespace platform
