// A preload library that makes one file-system call of a program fail, from outside the program:
// started with LD_PRELOAD, it stands in front of the C library's calls that change files, counts
// them by class, and makes the Nth call of one class fail with a chosen errno without doing it.
// It can also write the counts of a run to a file, so that a test can first count the calls of a
// clean run and then fail each of them in turn, and log every call in order, so that a test can
// check which comes before which.
//
// Environment (all optional; without FAULT_INJECT_CLASS nothing fails):
//   FAULT_INJECT_CLASS   write, sync, rename, unlink, open, truncate or mkdir
//   FAULT_INJECT_NTH     which call of that class fails, counting from 1
//   FAULT_INJECT_ERRNO   the error it fails with: EIO, ENOSPC, or a number (default EIO)
//   FAULT_INJECT_LANDED  "1": the failing call is made first and only its answer is a failure,
//                        and every later call of its class fails without being made, as on a
//                        device that has gone bad after taking the data: a write that "failed"
//                        may still be found there afterwards
//   FAULT_INJECT_KILLED  "1": the process is killed with SIGKILL at the failing call instead, as a
//                        run killed there from outside; a write is made halfway first, so that
//                        the file is left with a torn part of it
//   FAULT_INJECT_COUNTS  a file that gets "CLASS COUNT" lines and "injected 0|1" when the process
//                        exits normally
//   FAULT_INJECT_LOG     a file that gets one line per call, in order: "CLASS FUNCTION FILE", the
//                        file given as the absolute path its descriptor or directory stands for
//                        (a rename gives "FROM -> TO")
//
// The classes: write is write, pwrite and pwrite64 on descriptors above standard error (a failing
// program must still be able to say why); sync is fsync and fdatasync; rename is rename, renameat
// and renameat2; unlink is unlink and unlinkat; open is open, open64, openat and openat64 when
// they open for writing or create; truncate is truncate, ftruncate and ftruncate64; mkdir is mkdir
// and mkdirat.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
  bool landed = false;           // the failing call is made, and later calls of its class fail
  bool killed = false;           // the process is SIGKILLed at the failing call
  const char* counts = nullptr;  // where to write the counts at exit, or null
  const char* log = nullptr;     // where to log every call, or null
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
  const char* landed = std::getenv("FAULT_INJECT_LANDED");
  settings.landed = landed != nullptr && std::strcmp(landed, "1") == 0;
  const char* killed = std::getenv("FAULT_INJECT_KILLED");
  settings.killed = killed != nullptr && std::strcmp(killed, "1") == 0;
  settings.counts = std::getenv("FAULT_INJECT_COUNTS");
  settings.log = std::getenv("FAULT_INJECT_LOG");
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

// The C library's own function `name`, the one this library stands in front of.
template <typename Function>
Function* next_function(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

// What this library does with one call.
enum class Verdict {
  pass,           // make the call and give its answer
  fail,           // do not make it; fail with the chosen errno
  land_and_fail,  // make it, then fail with the chosen errno whatever its answer
  kill            // make a write halfway, then SIGKILL the process
};

// Counts a call of `call_class` and decides what becomes of it; errno is set for the failures.
Verdict verdict(CallClass call_class) {
  const auto index = static_cast<std::size_t>(call_class);
  const unsigned long number = ++call_counts[index];
  const Settings& wanted = settings();
  if (wanted.target != static_cast<int>(index) || number < wanted.nth ||
      (number > wanted.nth && !wanted.landed)) {
    return Verdict::pass;
  }
  injected = true;
  errno = wanted.error;
  if (wanted.killed) {
    return Verdict::kill;
  }
  return number == wanted.nth && wanted.landed ? Verdict::land_and_fail : Verdict::fail;
}

// Makes or fails one call as its verdict says; `call` makes it and gives its answer, and `half`
// makes the first half of a write (nothing for other calls) before a kill.
template <typename Call, typename Half>
auto decide(CallClass call_class, Call call, Half half) -> decltype(call()) {
  const Verdict decided = verdict(call_class);
  if (decided == Verdict::kill) {
    half();
    ::kill(::getpid(), SIGKILL);
  }
  if (decided == Verdict::fail) {
    return -1;
  }
  if (decided == Verdict::land_and_fail) {
    call();
    errno = settings().error;
    return -1;
  }
  return call();
}

// The absolute path that `fd` stands for, or "?" when it cannot be told.
std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  return length < 0 ? "?" : std::string(target, static_cast<std::size_t>(length));
}

// The absolute path of `path` taken relative to the directory `dir` (or the working directory).
std::string at_path(int dir, const char* path) {
  if (path[0] == '/') {
    return path;
  }
  if (dir == AT_FDCWD) {
    char cwd[4096];
    return std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "/" + path;
  }
  return fd_path(dir) + "/" + path;
}

// Appends "CLASS FUNCTION FILE" to the log, with the C library's own calls so that logging counts
// nothing. One write per line, and the log opened for appending, keep the lines of threads whole.
void log_call(CallClass call_class, const char* function, const std::string& file) {
  const char* log = settings().log;
  if (log == nullptr) {
    return;
  }
  static auto* const real_open = next_function<int(int, const char*, int, ...)>("openat");
  static auto* const real_write = next_function<ssize_t(int, const void*, size_t)>("write");
  const int saved_errno = errno;
  const std::string_view name = class_names[static_cast<std::size_t>(call_class)];
  const std::string line = std::string(name) + " " + function + " " + file + "\n";
  const int fd = real_open(AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    real_write(fd, line.data(), line.size());
    ::close(fd);
  }
  errno = saved_errno;
}

// Logs a call of `call_class` (the file named only when there is a log: telling it costs a
// system call) and makes or fails it; `half` is what a kill at this call makes of it first.
template <typename File, typename Call, typename Half>
auto intercept(CallClass call_class, const char* function, File file, Call call, Half half)
    -> decltype(call()) {
  if (settings().log != nullptr) {
    log_call(call_class, function, file());
  }
  return decide(call_class, call, half);
}

// The same for a call that a kill cuts off before it is made.
template <typename File, typename Call>
auto intercept(CallClass call_class, const char* function, File file, Call call)
    -> decltype(call()) {
  return intercept(call_class, function, file, call, [] {});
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
  if (fd <= STDERR_FILENO) {
    return real(fd, buffer, size);
  }
  return intercept(
      CallClass::write, "write", [&] { return fd_path(fd); },
      [&] { return real(fd, buffer, size); }, [&] { real(fd, buffer, size / 2); });
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  static auto* const real = next_function<ssize_t(int, const void*, size_t, off_t)>("pwrite");
  if (fd <= STDERR_FILENO) {
    return real(fd, buffer, size, offset);
  }
  return intercept(
      CallClass::write, "pwrite", [&] { return fd_path(fd); },
      [&] { return real(fd, buffer, size, offset); }, [&] { real(fd, buffer, size / 2, offset); });
}

int fsync(int fd) {
  static auto* const real = next_function<int(int)>("fsync");
  return intercept(
      CallClass::sync, "fsync", [&] { return fd_path(fd); }, [&] { return real(fd); });
}

int fdatasync(int fd) {
  static auto* const real = next_function<int(int)>("fdatasync");
  return intercept(
      CallClass::sync, "fdatasync", [&] { return fd_path(fd); }, [&] { return real(fd); });
}

int rename(const char* from, const char* to) noexcept {
  static auto* const real = next_function<int(const char*, const char*)>("rename");
  return intercept(
      CallClass::rename, "rename",
      [&] { return at_path(AT_FDCWD, from) + " -> " + at_path(AT_FDCWD, to); },
      [&] { return real(from, to); });
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  static auto* const real = next_function<int(int, const char*, int, const char*)>("renameat");
  return intercept(
      CallClass::rename, "renameat",
      [&] { return at_path(from_dir, from) + " -> " + at_path(to_dir, to); },
      [&] { return real(from_dir, from, to_dir, to); });
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to,
              unsigned int flags) noexcept {
  static auto* const real =
      next_function<int(int, const char*, int, const char*, unsigned int)>("renameat2");
  return intercept(
      CallClass::rename, "renameat2",
      [&] { return at_path(from_dir, from) + " -> " + at_path(to_dir, to); },
      [&] { return real(from_dir, from, to_dir, to, flags); });
}

int unlink(const char* path) noexcept {
  static auto* const real = next_function<int(const char*)>("unlink");
  return intercept(
      CallClass::unlink, "unlink", [&] { return at_path(AT_FDCWD, path); },
      [&] { return real(path); });
}

int unlinkat(int dir, const char* path, int flags) noexcept {
  static auto* const real = next_function<int(int, const char*, int)>("unlinkat");
  return intercept(
      CallClass::unlink, "unlinkat", [&] { return at_path(dir, path); },
      [&] { return real(dir, path, flags); });
}

// open is openat from the working directory, so both go to the C library's openat.
int openat(int dir, const char* path, int flags, ...) {
  static auto* const real = next_function<int(int, const char*, int, ...)>("openat");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = open_mode(flags, arguments);
  va_end(arguments);
  if (!opens_for_writing(flags)) {
    return real(dir, path, flags, mode);
  }
  return intercept(
      CallClass::open, "openat", [&] { return at_path(dir, path); },
      [&] { return real(dir, path, flags, mode); });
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
  return intercept(
      CallClass::truncate, "truncate", [&] { return at_path(AT_FDCWD, path); },
      [&] { return real(path, length); });
}

int ftruncate(int fd, off_t length) noexcept {
  static auto* const real = next_function<int(int, off_t)>("ftruncate");
  return intercept(
      CallClass::truncate, "ftruncate", [&] { return fd_path(fd); },
      [&] { return real(fd, length); });
}

int mkdir(const char* path, mode_t mode) noexcept {
  static auto* const real = next_function<int(const char*, mode_t)>("mkdir");
  return intercept(
      CallClass::mkdir, "mkdir", [&] { return at_path(AT_FDCWD, path); },
      [&] { return real(path, mode); });
}

int mkdirat(int dir, const char* path, mode_t mode) noexcept {
  static auto* const real = next_function<int(int, const char*, mode_t)>("mkdirat");
  return intercept(
      CallClass::mkdir, "mkdirat", [&] { return at_path(dir, path); },
      [&] { return real(dir, path, mode); });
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
