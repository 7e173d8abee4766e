// Deleting a directory tree that a tool under test may have made hard to delete, without ever
// leaving it.
//
// The walk works relative to directory descriptors (openat, unlinkat, fchmodat) and follows no
// symbolic link: a link is an entry to unlink like a file, wherever it points, and a directory is
// entered only by opening it with O_NOFOLLOW, so a link a tool planted to a file or directory of
// the host is removed and what it names is left alone. Nor does the walk enter another mount (a
// tool may mount or bind a host directory into its home): such a directory is left to fail its
// removal as busy. Nothing but a directory is ever opened, so a FIFO cannot block the walk.
//
// A directory without write permission, as Go's module cache leaves its trees, or without read
// or search permission, is given the owner's read, write and search permission and the step is
// tried again; the program owns what its tools made, and the owner may always change the mode.
//
// A chain of directories can be deeper than the descriptors the process may hold, so at most
// held_directories listings are open at once: past that (or sooner, when the process runs out of
// descriptors, as under a low ulimit -n with other cases running) the shallowest is closed, and
// when the walk climbs back to it, the directory is opened again through "..", required to be the
// same one (device and inode), and listed again from its start. What was removed is gone from it by
// then, and what could not be removed is remembered by name and skipped.
//
// What cannot be removed (an immutable file, a busy mount) stays, and so do the directories
// above it; everything else goes, and the first error is what the caller is told.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "posix.hpp"

namespace platform::detail {
namespace {

// How many directories one walk keeps open at once (one more for a moment while it opens the
// next): far deeper than the trees tools leave, far below any descriptor limit.
constexpr std::size_t held_directories = 64;

// Which directory a descriptor is, and on which mount.
struct Identity {
  dev_t device = 0;         // the file system's device
  ino_t inode = 0;          // the directory's inode there
  std::uint64_t mount = 0;  // the mount's id where the kernel gives it (statx), else 0

  bool operator==(const Identity&) const = default;
};

bool identify(int directory, Identity& identity) {
  struct stat facts {};
  if (::fstat(directory, &facts) != 0) {
    return false;
  }
  identity.device = facts.st_dev;
  identity.inode = facts.st_ino;
  // Two mounts of one file system (a bind mount) share the device; only the mount id tells them
  // apart. Kernels before 5.8 do not give it, and then the device alone is compared.
  struct statx extended {};
  if (::statx(directory, "", AT_EMPTY_PATH, STATX_MNT_ID, &extended) == 0 &&
      (extended.stx_mask & STATX_MNT_ID) != 0) {
    identity.mount = extended.stx_mnt_id;
  }
  return true;
}

struct ListingCloser {
  void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};
// An open directory listing, owning its descriptor.
using Listing = std::unique_ptr<DIR, ListingCloser>;

// One directory on the walk's way down from the root.
struct Level {
  std::string name;                          // its name in the directory above; empty: the root
  Identity identity;                         // checked when the walk comes back through ".."
  Listing listing;                           // open while held; null once closed for the bound
  std::set<std::string, std::less<>> stays;  // entries that could not be removed, skipped when
                                             // the directory is listed again
};

// Opens the directory name in parent (AT_FDCWD: a path) without following a link; one whose
// owner may not read or search it is given the owner's permissions first. errno tells why not.
FileDescriptor open_directory(int parent, const char* name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  FileDescriptor directory(::openat(parent, name, flags));
  if (!directory.is_open() && errno == EACCES) {
    if (::fchmodat(parent, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) {
      errno = EACCES;
      return directory;
    }
    directory = FileDescriptor(::openat(parent, name, flags));
  }
  return directory;
}

// Gives the directory its owner's read, write and search permission, keeping the rest.
bool make_writable(int directory) {
  struct stat facts {};
  return ::fstat(directory, &facts) == 0 &&
         ::fchmod(directory, (facts.st_mode & 07777) | S_IRWXU) == 0;
}

class TreeRemoval {
 public:
  explicit TreeRemoval(const std::filesystem::path& root) : root_(root) {}

  std::error_code run() {
    FileDescriptor root = open_directory(AT_FDCWD, root_.c_str());
    if (!root.is_open()) {
      remove_root_that_is_no_directory();
      return first_error_;
    }
    Identity identity;
    Listing listing = listing_of(std::move(root), identity);
    if (!listing) {
      return first_error_;
    }
    levels_.push_back(Level{"", identity, std::move(listing), {}});
    while (!levels_.empty()) {
      step();
    }
    return first_error_;
  }

 private:
  void note(int error) {
    if (!first_error_) {
      first_error_ = std::error_code(error, std::system_category());
    }
  }

  // The root is gone (nothing to do), or something else than a directory (a link a tool put in
  // its place, say): that is unlinked.
  void remove_root_that_is_no_directory() {
    const int error = errno;
    if (error == ENOENT) {
      return;
    }
    if (error != ENOTDIR && error != ELOOP) {
      note(error);
    } else if (::unlinkat(AT_FDCWD, root_.c_str(), 0) != 0 && errno != ENOENT) {
      note(errno);
    }
  }

  // The listing of an open directory, and its identity; null (noted) when it cannot be had.
  Listing listing_of(FileDescriptor directory, Identity& identity) {
    if (!identify(directory.get(), identity)) {
      note(errno);
      return nullptr;
    }
    Listing listing(::fdopendir(directory.get()));
    if (!listing) {
      note(errno);
      return nullptr;
    }
    directory.release();  // the listing owns it now
    return listing;
  }

  // Takes the deepest directory's next entry, or, once it has none left, removes the directory.
  void step() {
    Level& level = levels_.back();
    errno = 0;
    const dirent* entry = ::readdir(level.listing.get());
    if (entry == nullptr) {
      if (errno != 0) {
        note(errno);  // what was not listed stays, and so does the directory
      }
      climb();
      return;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || level.stays.contains(name)) {
      return;
    }
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat facts {};
      directory =
          ::fstatat(::dirfd(level.listing.get()), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(facts.st_mode);
    }
    if (directory) {
      descend(name);
    } else {
      remove_entry(level, name, 0);
    }
  }

  // Whether the entry is gone now, by this unlink or before it.
  static bool unlinked(int directory, const std::string& name, int flags) {
    return ::unlinkat(directory, name.c_str(), flags) == 0 || errno == ENOENT;
  }

  // Unlinks an entry of level (flags: AT_REMOVEDIR for an emptied directory), making level
  // writable when it is not; what still cannot go is noted and skipped from then on.
  void remove_entry(Level& level, const std::string& name, int flags) {
    const int directory = ::dirfd(level.listing.get());
    if (unlinked(directory, name, flags)) {
      return;
    }
    if (errno == EACCES && make_writable(directory) && unlinked(directory, name, flags)) {
      return;
    }
    note(errno);
    level.stays.insert(name);
  }

  void descend(const std::string& name) {
    Level& parent = levels_.back();
    const int parent_directory = ::dirfd(parent.listing.get());
    FileDescriptor child = open_directory(parent_directory, name.c_str());
    if (!child.is_open() && (errno == EMFILE || errno == ENFILE) && close_shallowest()) {
      child = open_directory(parent_directory, name.c_str());
    }
    if (!child.is_open()) {
      if (errno == ENOTDIR || errno == ELOOP) {
        remove_entry(parent, name, 0);  // no longer a directory
      } else if (errno != ENOENT) {
        note(errno);
        parent.stays.insert(name);
      }
      return;
    }
    Identity identity;
    Listing listing = listing_of(std::move(child), identity);
    if (!listing) {
      parent.stays.insert(name);
      return;
    }
    const Identity& root = levels_.front().identity;
    if (identity.device != root.device || identity.mount != root.mount) {
      listing.reset();
      remove_entry(parent, name, AT_REMOVEDIR);  // another mount: never entered, and busy
      return;
    }
    if (held() >= held_directories) {
      close_shallowest();
    }
    levels_.push_back(Level{name, identity, std::move(listing), {}});
  }

  // Removes the deepest directory, now listed to its end, from the one above it.
  void climb() {
    if (levels_.size() == 1) {
      levels_.clear();
      if (::unlinkat(AT_FDCWD, root_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        note(errno);
      }
      return;
    }
    Level& parent = levels_[levels_.size() - 2];
    if (!parent.listing && !reopen(parent, levels_.back())) {
      levels_.clear();  // the tree changed under the walk: it stops where it is
      return;
    }
    const std::string name = std::move(levels_.back().name);
    levels_.pop_back();
    remove_entry(levels_.back(), name, AT_REMOVEDIR);
  }

  // Opens parent again through child's "..", if it is still the same directory.
  bool reopen(Level& parent, const Level& child) {
    FileDescriptor directory(
        ::openat(::dirfd(child.listing.get()), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.is_open()) {
      note(errno);
      return false;
    }
    Identity identity;
    Listing listing = listing_of(std::move(directory), identity);
    if (!listing) {
      return false;
    }
    if (!(identity == parent.identity)) {
      note(ESTALE);
      return false;
    }
    parent.listing = std::move(listing);
    return true;
  }

  std::size_t held() const {
    std::size_t open = 0;
    for (const Level& level : levels_) {
      open += level.listing ? 1 : 0;
    }
    return open;
  }

  // Closes the listing nearest the root that is open, never the deepest one's; false when that
  // is the only one open.
  bool close_shallowest() {
    for (Level& level : levels_) {
      if (level.listing) {
        if (&level == &levels_.back()) {
          return false;
        }
        level.listing.reset();
        return true;
      }
    }
    return false;
  }

  const std::filesystem::path& root_;  // the tree's top directory
  std::vector<Level> levels_;          // the root, then each directory down to the walk's place
  std::error_code first_error_;        // the first error that left something behind
};

}  // namespace

std::error_code remove_directory_tree(const std::filesystem::path& root) noexcept {
  try {
    return TreeRemoval(root).run();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace platform::detail
