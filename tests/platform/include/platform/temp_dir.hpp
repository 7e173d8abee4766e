// A uniquely named, empty directory under the system's temporary directory that is deleted,
// with everything under it, when its owner releases it. Every live one is also listed in a
// registry of the process, so that a program that must end while an owner is stuck can still
// delete it (remove_live_temp_dirs).
#pragma once

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

class TempDir {
 public:
  // Makes TMPDIR (when set and not empty, else /tmp) joined with ".tmp" and six random letters
  // and digits; a relative TMPDIR is made absolute first. Throws std::system_error when the
  // directory cannot be made.
  static TempDir create();

  TempDir(TempDir&& other) noexcept;
  // Deletes this object's own tree first, then takes over other's.
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Deletes the tree; errors are ignored and may leave parts of it behind. Here as in remove()
  // and remove_live_temp_dirs(), no symbolic link in the tree is followed (the link goes, what
  // it names stays) and no other mount in it is entered; a directory without its owner's read,
  // write or search permission is given it; however deep the tree, at most 65 descriptors are
  // open at once. What cannot be deleted (an immutable file, a busy mount) stays, with the
  // directories above it.
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

  // Deletes the tree now and reports what stopped it; afterwards this object owns nothing.
  std::error_code remove() noexcept;

  // Gives the tree up without deleting it and returns its path; afterwards this object owns
  // nothing. For keeping a failed case's sandbox for a person to look at.
  std::filesystem::path keep() noexcept;

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;  // absolute; empty once moved from
};

// A tree that could not be deleted, and why.
struct TreeLeft {
  std::filesystem::path path;  // the directory that stays
  std::error_code error;       // the first error that left part of it behind
};

// Deletes the tree of every TempDir that still owns one and leaves those objects owning nothing
// to delete; returns once no owner is still deleting its own tree (or after a few seconds of
// waiting for one), with the trees that stay. For a program that ends while threads holding them
// cannot be stopped.
std::vector<TreeLeft> remove_live_temp_dirs() noexcept;

}  // namespace platform
