// A preload library that makes one file-system call of a program fail, from outside the program:
// started with LD_PRELOAD, it stands in front of the C library's calls that change files, counts
// them by class, and makes the Nth call of one class fail with a chosen errno without doing it.
// It can also write the counts of a run to a file, so that a test can first count the calls of a
// clean run and then fail each of them in turn.
//
// Environment (all optional; without FAULT_INJECT_CLASS nothing fails):
//   FAULT_INJECT_CLASS   write, sync, rename, unlink, open, truncate or mkdir
//   FAULT_INJECT_NTH     which call of that class fails, counting from 1
//   FAULT_INJECT_ERRNO   the error it fails with: EIO, ENOSPC, or a number (default EIO)
//   FAULT_INJECT_COUNTS  a file that gets "CLASS COUNT" lines and "injected 0|1" when the process
//                        exits normally
//
// The classes: write is write, pwrite and pwrite64 on descriptors above standard error (a failing
// program must still be able to say why); sync is fsync and fdatasync; rename is rename, renameat
// and renameat2; unlink is unlink and unlinkat; open is open, open64, openat and openat64 when
// they open for writing or create; truncate is truncate, ftruncate and ftruncate64; mkdir is mkdir
// and mkdirat.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

enum class CallClass { write, sync, rename, unlink, open, truncate, mkdir };

constexpr std::array<std::string_view, 7> class_names{"write", "sync",     "rename", "unlink",
                                                      "open",  "truncate", "mkdir"};

// What the environment asked for, read once.
struct Settings {
  int target = -1;               // the index of the class to fail, or -1 for none
  unsigned long nth = 0;         // which call of that class fails, from 1
  int error = EIO;               // the errno the failing call sets
  const char* counts = nullptr;  // where to write the counts at exit, or null
};

int class_index(const char* name) {
  if (name == nullptr) {
    return -1;
  }
  for (std::size_t i = 0; i < class_names.size(); ++i) {
    if (class_names[i] == name) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int error_number(const char* text) {
  if (text == nullptr || std::strcmp(text, "EIO") == 0) {
    return EIO;
  }
  if (std::strcmp(text, "ENOSPC") == 0) {
    return ENOSPC;
  }
  return std::atoi(text);
}

Settings read_settings() {
  Settings settings;
  settings.target = class_index(std::getenv("FAULT_INJECT_CLASS"));
  const char* nth = std::getenv("FAULT_INJECT_NTH");
  settings.nth = nth == nullptr ? 0 : std::strtoul(nth, nullptr, 10);
  settings.error = error_number(std::getenv("FAULT_INJECT_ERRNO"));
  settings.counts = std::getenv("FAULT_INJECT_COUNTS");
  return settings;
}

const Settings& settings() {
  static const Settings read = read_settings();
  return read;
}

// The counts and the injected flag are process-wide because the calls they count are: an
// interposed C function has no object to keep them in, and every thread's calls count alike.
std::array<std::atomic<unsigned long>, class_names.size()> call_counts{};
std::atomic<bool> injected{false};

// Counts a call of `call_class`; true (with errno set) when this is the one to fail.
bool fails(CallClass call_class) {
  const auto index = static_cast<std::size_t>(call_class);
  const unsigned long number = ++call_counts[index];
  const Settings& wanted = settings();
  if (wanted.target != static_cast<int>(index) || number != wanted.nth) {
    return false;
  }
  injected = true;
  errno = wanted.error;
  return true;
}

// The C library's own function `name`, the one this library stands in front of.
template <typename Function>
Function* next_function(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

bool opens_for_writing(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

// The mode argument of an open call, present only when the call may create a file.
mode_t open_mode(int flags, va_list arguments) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    return static_cast<mode_t>(va_arg(arguments, unsigned int));
  }
  return 0;
}

// Writes the counts with the C library's own calls, so that writing them counts nothing.
__attribute__((destructor)) void write_counts() {
  const char* file = settings().counts;
  if (file == nullptr) {
    return;
  }
  static auto* const real_open = next_function<int(int, const char*, int, ...)>("openat");
  static auto* const real_write = next_function<ssize_t(int, const void*, size_t)>("write");
  const int fd = real_open(AT_FDCWD, file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  for (std::size_t i = 0; i < class_names.size(); ++i) {
    char line[64];
    const int length =
        std::snprintf(line, sizeof line, "%.*s %lu\n", static_cast<int>(class_names[i].size()),
                      class_names[i].data(), call_counts[i].load());
    real_write(fd, line, static_cast<size_t>(length));
  }
  real_write(fd, injected ? "injected 1\n" : "injected 0\n", 11);
  ::close(fd);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t size) {
  static auto* const real = next_function<ssize_t(int, const void*, size_t)>("write");
  return fd > STDERR_FILENO && fails(CallClass::write) ? -1 : real(fd, buffer, size);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  static auto* const real = next_function<ssize_t(int, const void*, size_t, off_t)>("pwrite");
  return fd > STDERR_FILENO && fails(CallClass::write) ? -1 : real(fd, buffer, size, offset);
}

int fsync(int fd) {
  static auto* const real = next_function<int(int)>("fsync");
  return fails(CallClass::sync) ? -1 : real(fd);
}

int fdatasync(int fd) {
  static auto* const real = next_function<int(int)>("fdatasync");
  return fails(CallClass::sync) ? -1 : real(fd);
}

int rename(const char* from, const char* to) noexcept {
  static auto* const real = next_function<int(const char*, const char*)>("rename");
  return fails(CallClass::rename) ? -1 : real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  static auto* const real = next_function<int(int, const char*, int, const char*)>("renameat");
  return fails(CallClass::rename) ? -1 : real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to,
              unsigned int flags) noexcept {
  static auto* const real =
      next_function<int(int, const char*, int, const char*, unsigned int)>("renameat2");
  return fails(CallClass::rename) ? -1 : real(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) noexcept {
  static auto* const real = next_function<int(const char*)>("unlink");
  return fails(CallClass::unlink) ? -1 : real(path);
}

int unlinkat(int dir, const char* path, int flags) noexcept {
  static auto* const real = next_function<int(int, const char*, int)>("unlinkat");
  return fails(CallClass::unlink) ? -1 : real(dir, path, flags);
}

// open is openat from the working directory, so both go to the C library's openat.
int openat(int dir, const char* path, int flags, ...) {
  static auto* const real = next_function<int(int, const char*, int, ...)>("openat");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = open_mode(flags, arguments);
  va_end(arguments);
  return opens_for_writing(flags) && fails(CallClass::open) ? -1 : real(dir, path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = open_mode(flags, arguments);
  va_end(arguments);
  return openat(AT_FDCWD, path, flags, mode);
}

int truncate(const char* path, off_t length) noexcept {
  static auto* const real = next_function<int(const char*, off_t)>("truncate");
  return fails(CallClass::truncate) ? -1 : real(path, length);
}

int ftruncate(int fd, off_t length) noexcept {
  static auto* const real = next_function<int(int, off_t)>("ftruncate");
  return fails(CallClass::truncate) ? -1 : real(fd, length);
}

int mkdir(const char* path, mode_t mode) noexcept {
  static auto* const real = next_function<int(const char*, mode_t)>("mkdir");
  return fails(CallClass::mkdir) ? -1 : real(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) noexcept {
  static auto* const real = next_function<int(int, const char*, mode_t)>("mkdirat");
  return fails(CallClass::mkdir) ? -1 : real(dir, path, mode);
}

// On 64-bit Linux the large-file forms are the same functions under a second name (off_t is
// off64_t), so they are the same wrappers too.
static_assert(sizeof(off_t) == sizeof(off64_t));
ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset)
    __attribute__((alias("pwrite")));
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));
int ftruncate64(int fd, off64_t length) noexcept __attribute__((alias("ftruncate")));

}  // extern "C"
