// Makes uniquely named temporary directories with mkdtemp and deletes their trees when released.
// mkdtemp picks the name and creates the directory in one step, so two threads or processes
// never get the same directory.
//
// The registry of live directories is process-wide by nature: it is for the one moment when the
// program must end while the threads that own some directories are stuck, and only the end of
// the program, not their owners, can delete them. An owner that is deleting its own tree at that
// moment holds the registry's removal lock shared, and the end of the program takes it whole
// before it returns, so that the process never ends half-way through an owner's deletion.
#include "platform/temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

  // Held shared by an owner for the span of deleting its own tree.
  std::shared_timed_mutex& removal() { return removal_; }

 private:
  std::mutex mutex_;                       // guards paths_
  std::set<std::filesystem::path> paths_;  // the live directories
  std::shared_timed_mutex removal_;        // shared: an owner deletes; whole: none does
};

// How long the end of the program waits for owners that are deleting their trees: far longer
// than deleting a sandbox takes, short enough that a deletion stuck in the file system cannot
// hold the program's end.
constexpr std::chrono::seconds removal_wait{5};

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
  LiveTempDirs& registry = LiveTempDirs::instance();
  const std::shared_lock removing(registry.removal());
  // A tree that left the registry was already deleted by remove_live_temp_dirs.
  if (!path.empty() && registry.take(path)) {
    error = detail::remove_directory_tree(path);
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

std::vector<TreeLeft> remove_live_temp_dirs() noexcept {
  LiveTempDirs& registry = LiveTempDirs::instance();
  std::vector<TreeLeft> left;
  for (const std::filesystem::path& path : registry.take_all()) {
    if (const std::error_code error = detail::remove_directory_tree(path)) {
      // Out of memory, the tree is still left; only its mention is lost.
      try {
        left.push_back({path, error});
      } catch (const std::bad_alloc&) {
      }
    }
  }
  // Owners that took their trees before take_all are still deleting them: wait until they are
  // done (a lock that is never given is left alone; the process ends anyway).
  if (registry.removal().try_lock_for(removal_wait)) {
    registry.removal().unlock();
  }
  return left;
}

}  // namespace platform
