// What the portable half of the platform library (the runner's options and validation, the
// environment arithmetic, the capture buffer, temporary directories) calls in the files that make
// the POSIX calls, one file a concern: starting a child (posix_process.cpp), the run's holders
// (keeper_holder.cpp, group_holder.cpp), the wait (run_wait.cpp, with the rules of run_phase.cpp),
// the code the child and the keeper run (child_start.cpp, keeper.cpp), how runs can be contained
// (containment.cpp) and what is left of them (posix_descendants.cpp), whole-file reads and writes
// (posix_files.cpp), deleting a tree (posix_tree_removal.cpp), signals (posix_signals.cpp) and
// facts about this process
// (posix_this_process.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace platform::detail {

[[noreturn]] void throw_os_error(int error, const std::string& what);

// Owns one open file descriptor and closes it when released.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  void reset() noexcept;
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;  // the descriptor, or -1 when none is owned
};

// The whole of a small /proc file, read with plain system calls; empty when it cannot be read.
std::string proc_text(const std::string& path);

// Starts one child whose options have passed validation; the contract of Command::start.
RunningChild start_validated(const ProcessOptions& options);

// Creates a directory named by pattern, whose trailing XXXXXX mkdtemp replaces with six random
// letters and digits, and returns its path. Throws std::system_error when it cannot.
std::filesystem::path make_unique_directory(const std::filesystem::path& pattern);

// Deletes root and everything under it, following no symbolic link and entering no other mount,
// giving directories that lack them their owner's permissions, with a bounded number of
// descriptors however deep the tree. What cannot be deleted stays; returns the first error that
// left something behind (none when root is already gone).
std::error_code remove_directory_tree(const std::filesystem::path& root) noexcept;

}  // namespace platform::detail
