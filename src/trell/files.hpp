// File-system building blocks with one owner per resource: a descriptor, an advisory lock, and
// the private directories, atomically replaced files and undoable appends of the data home.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace trell {

// Owns one open file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_ = -1;  // the descriptor owned, or -1
};

// Holds an exclusive flock on a lock file (created 0600 when missing) for its lifetime. The
// kernel drops the lock when the process dies, so a killed run never leaves it held.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& lock_file);

 private:
  UniqueFd fd_;  // the open lock file that carries the lock
};

// Creates `dir` and its missing parents, each new one private to the user (0700).
void make_private_dirs(const std::filesystem::path& dir);

// Reads the whole of `fd`; throws when it holds more than `limit` bytes.
std::string read_all(int fd, std::size_t limit, const std::filesystem::path& shown_as);

// Reads exactly `length` bytes of `fd` at `offset` into `buffer`; throws when the file is shorter
// or the read fails.
void read_exactly(int fd, char* buffer, std::size_t length, std::uint64_t offset,
                  const std::filesystem::path& shown_as);

// A new content for `target`, written to a temporary file beside it (TARGET.tmp) and synced, that
// becomes the target only when installed: until then the target is untouched, and a replacement
// that is never installed removes its temporary file. The temporary file's name is fixed, so a
// run killed halfway leaves at most one behind, which the next run reuses; the caller holds a
// lock that keeps other writers of `target` out. New files get `mode`; a replaced file keeps its
// own.
class FileReplacement {
 public:
  FileReplacement(const std::filesystem::path& target, std::string_view content,
                  unsigned mode = 0600);
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Renames the temporary file over the target and syncs the directory, so that a reader sees the
  // old or the new file, never a part. Once it has been called the new content may be in place,
  // even when it throws (the rename may be done and only its sync have failed).
  void install();

 private:
  std::filesystem::path target_;     // the file to replace
  std::filesystem::path temporary_;  // the synced new content beside it
  UniqueFd fd_;                      // the temporary file, open for writing until the install
  bool renamed_ = false;             // true once the temporary file has become the target
};

// Replaces `target` with `content` at once: a FileReplacement, installed.
void replace_file_atomically(const std::filesystem::path& target, std::string_view content,
                             unsigned mode = 0600);

// Appends `content` to the file open as `fd` (opened with O_APPEND, `length` bytes long) and syncs
// it, so that the file's whole content is durable when it returns (with an empty `content` too).
// A failed append is cut back to `length` where that can be done, but after a failure or a crash
// the file may end with a part of `content`.
void append_durably(int fd, std::uint64_t length, std::string_view content,
                    const std::filesystem::path& shown_as);

// An append that a crash cannot leave half done: before its first byte, the undo record `record`
// beside the file is written (atomically, holding the file's length then as "LENGTH\n") and
// made durable; once the append is synced the record is removed, durably too. The caller holds
// a lock that keeps other writers of the file and its record out.
//
// Writes the record of an append to a file `length` bytes long.
void begin_undoable_append(const std::filesystem::path& record, std::uint64_t length);

// Removes the record once the append is durable.
void end_undoable_append(const std::filesystem::path& record);

// When a record is there, an append to `file` was cut off: cuts the file back to the recorded
// length, syncs it and removes the record. A record that is not a length, or names more than the
// file holds (or a file that is gone), is an Error and is left as it is, with the file.
void undo_interrupted_append(const std::filesystem::path& file,
                             const std::filesystem::path& record);

// Syncs the directory `dir` so that renames and removals in it survive a crash.
void sync_directory(int dir_fd, const std::filesystem::path& shown_as);

// Syncs the directory that holds `file`, so that its name there survives a crash.
void sync_directory_of(const std::filesystem::path& file);

}  // namespace trell
