// A uniquely named, empty directory under the system's temporary directory that is deleted,
// with everything under it, when its owner releases it. Every live one is also listed in a
// registry of the process, so that a program that must end while an owner is stuck can still
// delete it (remove_live_temp_dirs).
#pragma once

#include <filesystem>
#include <system_error>
#include <utility>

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
  // Deletes the tree; errors are ignored and may leave parts of it behind.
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

// Deletes the tree of every TempDir that still owns one, ignoring errors, and leaves those
// objects owning nothing to delete; returns once no owner is still deleting its own tree (or
// after a few seconds of waiting for one). For a program that ends while threads holding them
// cannot be stopped.
void remove_live_temp_dirs() noexcept;

}  // namespace platform
