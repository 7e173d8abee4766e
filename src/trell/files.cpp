// Implements descriptors, locks, private directories, atomic file replacement and undoable
// appends.
#include "files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "error.hpp"
#include "exit_status.hpp"

namespace trell {

// Wraps POSIX file calls so that a failure is thrown as an Error and UniqueFd closes what was
// opened on every way out. A replacement is written beside its target, synced, renamed over it,
// and the directory synced last. An append that can be undone is bracketed by a record:
// begin_undoable_append stores the old length, append_durably writes, end_undoable_append removes
// the record. undo_interrupted_append has to run before the next begin, or the new record would
// take the length of a torn file as good. FileLock is separate, and callers hold it around these
// steps.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    // Leaving -1 in `other` keeps its destructor from closing the descriptor that now belongs
    // here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  // 0 is a valid descriptor, so only negative values count as empty.
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

// The lock belongs to the open file, not to the process, so O_CLOEXEC matters: a program started
// from here would otherwise inherit the descriptor and could keep the lock held after this object
// is gone.
FileLock::FileLock(const std::filesystem::path& lock_file)
    : fd_(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
  if (!fd_) {
    throw_system_error("cannot open lock file " + lock_file.string());
  }
  // Waits without a time limit; a signal that interrupts the wait just starts it again.
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      throw_system_error("cannot lock " + lock_file.string());
    }
  }
}

void make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& component : dir) {
    partial /= component;
    // For /a/b this tries /, /a and /a/b in turn. Directories that are already there give EEXIST
    // and keep their mode.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw_system_error("cannot create directory " + partial.string());
    }
  }
  // EEXIST is also what mkdir gives for a plain file, so the final path is checked here. stat
  // follows links, so a link to a directory passes.
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw Error(exit_failure, "not a directory: " + dir.string());
  }
}

std::string read_all(int fd, std::size_t limit, const std::filesystem::path& shown_as) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      throw_system_error("cannot read " + shown_as.string());
    }
    if (got == 0) {
      return content;
    }
    content.append(buffer, static_cast<std::size_t>(got));
    // Checked after each chunk, so memory stays within the limit plus one buffer. With a limit of
    // 64, 64 bytes pass and 65 throw.
    if (content.size() > limit) {
      throw Error(exit_failure,
                  shown_as.string() + " is larger than " + std::to_string(limit) + " bytes");
    }
  }
}

void read_exactly(int fd, char* buffer, std::size_t length, std::uint64_t offset,
                  const std::filesystem::path& shown_as) {
  while (length > 0) {
    // pread takes its own offset and leaves the descriptor's file position alone. It may return
    // less than asked, hence the loop.
    const ssize_t got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      throw_system_error("cannot read " + shown_as.string());
    }
    // End of file with bytes still wanted; without this throw the loop would never end.
    if (got == 0) {
      throw Error(exit_failure, shown_as.string() + " ended early");
    }
    buffer += got;
    length -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
}

namespace {

void write_all(int fd, std::string_view content, const std::filesystem::path& shown_as) {
  while (!content.empty()) {
    const ssize_t wrote = ::write(fd, content.data(), content.size());
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote < 0) {
      throw_system_error("cannot write " + shown_as.string());
    }
    // write may take only a part, so the loop goes on with the rest.
    content.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

// The permission bits the replacement gets: those of the existing target, else `fallback`.
mode_t replacement_mode(const std::filesystem::path& target, mode_t fallback) {
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) {
    // Drops the file type bits: 0100644 becomes 0644.
    return info.st_mode & 07777;
  }
  return fallback;
}

// A record holds one decimal length and a line end; this is far more than that takes.
constexpr std::size_t max_record_bytes = 64;

// Throws unless `fd` is a regular file, and gives its length.
std::uint64_t regular_file_length(int fd, const std::filesystem::path& shown_as) {
  // Asks the open descriptor rather than the path, so the answer is about the very file that is
  // read or cut.
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    throw_system_error("cannot inspect " + shown_as.string());
  }
  if (!S_ISREG(info.st_mode)) {
    throw Error(exit_failure, "cannot undo an interrupted append: " + shown_as.string() +
                                  " is not a regular file");
  }
  return static_cast<std::uint64_t>(info.st_size);
}

// The length an undo record holds, or nothing when there is no record. Opening it does not wait
// on a FIFO put in its place.
std::optional<std::uint64_t> read_undo_record(const std::filesystem::path& record) {
  const UniqueFd fd(::open(record.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    return std::nullopt;
  }
  if (!fd) {
    throw_system_error("cannot open append record " + record.string());
  }
  // Called only for its check: a FIFO opens without waiting but is refused here, before the read.
  regular_file_length(fd.get(), record);
  const std::string text = read_all(fd.get(), max_record_bytes, record);
  std::uint64_t length = 0;
  const char* const end = text.data() + text.size();
  const auto [parsed_to, error] = std::from_chars(text.data(), end, length);
  // "1024\n" passes: parsing stops at index 4 and the end is 5. "1024" without the line end fails,
  // as does an empty, signed or overflowing number. The length test comes before `*parsed_to`, so
  // the character at the end is never read.
  if (error != std::errc() || parsed_to == text.data() || parsed_to + 1 != end ||
      *parsed_to != '\n') {
    throw Error(exit_failure, "cannot undo an interrupted append: " + record.string() +
                                  " does not hold a length");
  }
  return length;
}

}  // namespace

void begin_undoable_append(const std::filesystem::path& record, std::uint64_t length) {
  replace_file_atomically(record, std::to_string(length) + "\n");
}

void end_undoable_append(const std::filesystem::path& record) {
  // A missing record is an error too, so this is called only after a begin or when a record was
  // read.
  if (::unlink(record.c_str()) != 0) {
    throw_system_error("cannot remove append record " + record.string());
  }
  // A record that came back after a crash would cut off the append it stood for.
  sync_directory_of(record);
}

void undo_interrupted_append(const std::filesystem::path& file,
                             const std::filesystem::path& record) {
  const auto length = read_undo_record(record);
  if (!length) {
    return;
  }
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    throw_system_error("cannot undo an interrupted append to " + file.string());
  }
  // ftruncate would lengthen a shorter file with zero bytes, so a record of 130 for a file of 100
  // is refused.
  if (*length > regular_file_length(fd.get(), file)) {
    throw Error(exit_failure, "cannot undo an interrupted append to " + file.string() + ": " +
                                  record.string() + " names " + std::to_string(*length) +
                                  " bytes, more than it holds");
  }
  // The cut is synced before the record goes; the other way round, a crash could leave the torn
  // file with no record. Repeating the cut after a crash here does no harm.
  if (::ftruncate(fd.get(), static_cast<off_t>(*length)) != 0 || ::fdatasync(fd.get()) != 0) {
    throw_system_error("cannot cut back " + file.string());
  }
  end_undoable_append(record);
}

void sync_directory(int dir_fd, const std::filesystem::path& shown_as) {
  if (::fsync(dir_fd) != 0) {
    throw_system_error("cannot sync directory " + shown_as.string());
  }
}

void sync_directory_of(const std::filesystem::path& file) {
  // A bare name such as "a.txt" has an empty parent, which open would refuse.
  const auto parent = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    throw_system_error("cannot open directory " + parent.string());
  }
  sync_directory(dir.get(), parent);
}

void append_durably(int fd, std::uint64_t length, std::string_view content,
                    const std::filesystem::path& shown_as) {
  try {
    write_all(fd, content, shown_as);
  } catch (const Error&) {
    // A part may have been written before the failure; without it the file is as it was.
    static_cast<void>(::ftruncate(fd, static_cast<off_t>(length)));
    throw;
  }
  if (::fdatasync(fd) != 0) {
    throw_system_error("cannot sync " + shown_as.string());
  }
}

FileReplacement::FileReplacement(const std::filesystem::path& target, std::string_view content,
                                 unsigned mode)
    : target_(target), temporary_(target.string() + ".tmp") {
  const mode_t kept_mode = replacement_mode(target, static_cast<mode_t>(mode));
  // O_TRUNC empties a temporary file left by a killed run.
  fd_ = UniqueFd(
      ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kept_mode));
  if (!fd_) {
    throw_system_error("cannot create " + temporary_.string());
  }
  // A constructor that throws runs no destructor, so the temporary file goes here.
  try {
    write_all(fd_.get(), content, temporary_);
    // The mode given to open is narrowed by the umask and ignored for a leftover file, so it is
    // set again here. The sync must precede the rename, or a crash could leave the target's name
    // on incomplete content.
    if (::fchmod(fd_.get(), kept_mode) != 0 || ::fsync(fd_.get()) != 0) {
      throw_system_error("cannot sync " + temporary_.string());
    }
  } catch (const Error&) {
    ::unlink(temporary_.c_str());
    throw;
  }
}

FileReplacement::~FileReplacement() {
  if (!renamed_) {
    ::unlink(temporary_.c_str());
  }
}

void FileReplacement::install() {
  fd_.reset();
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    throw_system_error("cannot replace " + target_.string());
  }
  // Set before the directory sync, which may throw: by then the temporary name is gone and the
  // destructor has nothing to remove.
  renamed_ = true;
  sync_directory_of(target_);
}

void replace_file_atomically(const std::filesystem::path& target, std::string_view content,
                             unsigned mode) {
  FileReplacement(target, content, mode).install();
}

}  // namespace trell
