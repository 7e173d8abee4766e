// Descriptors and whole files: the descriptor owner and error helper the other POSIX files share,
// and whole-file reads and writes that keep the system's errno.
//
// A file is opened with O_NONBLOCK so that a FIFO left where a file belongs cannot block the open
// (a FIFO opened for reading without a writer would wait for one for ever); fstat on the open
// descriptor then refuses what is not a regular file before anything is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files.hpp"
#include "posix.hpp"

namespace platform {
namespace detail {

void throw_os_error(int error, const std::string& what) {
  throw std::system_error(error, std::system_category(), what);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileDescriptor::reset() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace detail

namespace {

detail::FileDescriptor open_or_throw(const std::filesystem::path& path, int flags) {
  detail::FileDescriptor file(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  if (!file.is_open()) {
    detail::throw_os_error(errno, "cannot open " + path.string());
  }
  return file;
}

// EISDIR for a directory, ENXIO for whatever else is not a regular file, EFBIG past the limit.
void refuse_unreadable(const detail::FileDescriptor& file, const std::filesystem::path& path) {
  struct stat facts {};
  if (::fstat(file.get(), &facts) != 0) {
    detail::throw_os_error(errno, "cannot examine " + path.string());
  }
  if (S_ISDIR(facts.st_mode)) {
    detail::throw_os_error(EISDIR, "cannot read " + path.string());
  }
  if (!S_ISREG(facts.st_mode)) {
    detail::throw_os_error(ENXIO, "not a regular file: " + path.string());
  }
  if (static_cast<std::uintmax_t>(facts.st_size) > read_limit_bytes) {
    detail::throw_os_error(EFBIG, "larger than the read limit: " + path.string());
  }
}

}  // namespace

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  const detail::FileDescriptor file = open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC);
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      detail::throw_os_error(errno, "cannot write " + path.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string read_file(const std::filesystem::path& path) {
  const detail::FileDescriptor file = open_or_throw(path, O_RDONLY | O_NONBLOCK);
  refuse_unreadable(file, path);
  std::string bytes;
  std::array<char, 65536> chunk{};
  for (;;) {
    // One byte past the limit is enough to know that a file grew beyond it.
    const std::size_t wanted = std::min(chunk.size(), read_limit_bytes + 1 - bytes.size());
    const ssize_t got = ::read(file.get(), chunk.data(), wanted);
    if (got == 0) {
      return bytes;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      detail::throw_os_error(errno, "cannot read " + path.string());
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
    if (bytes.size() > read_limit_bytes) {
      detail::throw_os_error(EFBIG, "grew past the read limit: " + path.string());
    }
  }
}

}  // namespace platform

namespace platform::detail {

std::filesystem::path make_unique_directory(const std::filesystem::path& pattern) {
  std::string name = pattern.string();
  if (::mkdtemp(name.data()) == nullptr) {
    throw_os_error(errno,
                   "cannot create a temporary directory in " + pattern.parent_path().string());
  }
  return name;
}

}  // namespace platform::detail
