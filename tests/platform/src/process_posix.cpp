// Every POSIX call of the runner: starting the child with posix_spawn, reading its two output
// pipes and watching its pidfd in one poll loop, killing its process group, and reaping it.
//
// posix_spawn rather than fork and exec: glibc starts the child with a vfork-like clone and hands
// back the errno of a failed chdir or exec as posix_spawn's own result, so a child that cannot be
// started is an error here and never an exit code from a half-started child. It also spares us
// child-side code that would have to stay async-signal-safe in a process full of threads.
//
// Descriptors: the cases start children from several threads at once, so any descriptor that is
// not close-on-exec from the moment it exists can slip into another thread's child. Every pipe
// comes from pipe2 with O_CLOEXEC, pidfd_open sets close-on-exec itself, and the child gets its
// three ends through dup2, which leaves them open across exec.
#include "process_posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace platform::detail {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_os_error(int error, const std::string& what) {
  throw std::system_error(error, std::system_category(), what);
}

// Owns one open file descriptor and closes it when released.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;  // the descriptor, or -1 when none is owned
};

// Both ends of one pipe.
struct Pipe {
  FileDescriptor read_end;   // where bytes come out
  FileDescriptor write_end;  // where bytes go in
};

Pipe make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    throw_os_error(errno, "cannot create a pipe");
  }
  return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// Only our end is made non-blocking: the flag belongs to the open pipe, not to the descriptor, so
// setting it through pipe2 would hand the child a non-blocking standard stream as well.
void make_non_blocking(const FileDescriptor& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw_os_error(errno, "cannot make a pipe non-blocking");
  }
}

// Owns posix_spawn's list of what the child does before exec.
class SpawnFileActions {
 public:
  SpawnFileActions() {
    if (const int error = ::posix_spawn_file_actions_init(&actions_); error != 0) {
      throw_os_error(error, "cannot prepare a child's standard streams");
    }
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }

  void duplicate(const FileDescriptor& from, int to) {
    check(::posix_spawn_file_actions_adddup2(&actions_, from.get(), to));
  }
  void change_directory(const std::filesystem::path& directory) {
    check(::posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str()));
  }
  const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

 private:
  static void check(int error) {
    if (error != 0) {
      throw_os_error(error, "cannot prepare a child's standard streams");
    }
  }
  posix_spawn_file_actions_t actions_{};  // the actions, in the order they were added
};

// Owns posix_spawn's attributes: a process group of the child's own, an empty signal mask and
// every signal at its default disposition. The harness blocks SIGINT and SIGTERM in its threads
// and may ignore others; a child inheriting that would shrug off the signals meant to stop it.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    check(::posix_spawnattr_init(&attributes_));
    sigset_t no_signals;
    sigset_t all_signals;
    ::sigemptyset(&no_signals);
    ::sigfillset(&all_signals);
    const auto flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    check(::posix_spawnattr_setflags(&attributes_, static_cast<short>(flags)));
    check(::posix_spawnattr_setpgroup(&attributes_, 0));
    check(::posix_spawnattr_setsigmask(&attributes_, &no_signals));
    check(::posix_spawnattr_setsigdefault(&attributes_, &all_signals));
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }

  const posix_spawnattr_t* get() const noexcept { return &attributes_; }

 private:
  static void check(int error) {
    if (error != 0) {
      throw_os_error(error, "cannot prepare a child's attributes");
    }
  }
  posix_spawnattr_t attributes_{};  // the attributes every child is started with
};

// A started child, leader of its own process group. Until it is reaped its zombie keeps its
// process id, and with it the group's id, from being reused, so killing the group stays safe for
// as long as this object owns the child. Released without being reaped (an exception mid-run),
// it kills the group and reaps the child, so no process and no zombie outlives the run.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) {
      kill_group();
      static_cast<void>(reap());
    }
  }

  pid_t pid() const noexcept { return pid_; }

  // A failure to kill is of no interest: the group is then already gone. Once the child is
  // reaped there is no group of ours left to kill, and -pid_ would name process 1.
  void kill_group() const noexcept {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
    }
  }

  // Waits for the child's end and releases its zombie; the exit status, or nothing when a signal
  // ended it.
  std::optional<int> reap() noexcept {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (info.si_code == CLD_EXITED) {
      return info.si_status;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;  // the child's id, which is also its group's; -1 once reaped
};

// argv or envp for posix_spawn: pointers into texts, then a null pointer.
std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

// The child's ends of its three standard streams.
struct ChildStreams {
  const FileDescriptor& input;   // read end of the standard-input pipe
  const FileDescriptor& output;  // write end of the standard-output pipe
  const FileDescriptor& error;   // write end of the standard-error pipe
};

ChildProcess spawn_child(const ProcessOptions& options, const ChildStreams& streams) {
  SpawnFileActions actions;
  actions.duplicate(streams.input, STDIN_FILENO);
  actions.duplicate(streams.output, STDOUT_FILENO);
  actions.duplicate(streams.error, STDERR_FILENO);
  if (!options.working_directory.empty()) {
    actions.change_directory(options.working_directory);
  }
  const SpawnAttributes attributes;

  std::vector<std::string> arguments{options.program.string()};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment =
      merged_environment(inherited_environment(), options.environment);
  const std::vector<char*> argv = null_terminated(arguments);
  const std::vector<char*> envp = null_terminated(environment);

  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the program is used as given and never looked up in PATH.
  const int error = ::posix_spawn(&pid, options.program.c_str(), actions.get(), attributes.get(),
                                  argv.data(), envp.data());
  if (error != 0) {
    throw_os_error(error, "cannot start " + options.program.string());
  }
  return ChildProcess(pid);
}

FileDescriptor open_pidfd(const ChildProcess& child) {
  // Through syscall: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage, so a C++
  // caller cannot link against it.
  const auto fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0U));
  if (fd < 0) {
    throw_os_error(errno, "cannot watch the child " + std::to_string(child.pid()));
  }
  return FileDescriptor(fd);
}

// Milliseconds for poll until the deadline, rounded up so that poll does not wake just before
// it and spin; -1 (wait for ever) when there is none.
int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

// Our read ends of the child's standard output and standard error and the bytes read from each.
class OutputCapture {
 public:
  static constexpr std::size_t kOutput = 0;  // index of standard output
  static constexpr std::size_t kError = 1;   // index of standard error

  OutputCapture(FileDescriptor output, FileDescriptor error) {
    streams_[kOutput] = std::move(output);
    streams_[kError] = std::move(error);
  }

  bool any_open() const noexcept { return streams_[0].is_open() || streams_[1].is_open(); }
  int fd(std::size_t stream) const noexcept { return streams_[stream].get(); }

  // Reads one chunk; closes the stream at its end or when reading fails. One chunk per wake-up
  // keeps a child that never stops writing from holding the loop past its deadlines.
  // Returns whether more may be waiting.
  bool read_chunk(std::size_t stream) {
    constexpr std::size_t kChunk = 64 * 1024;
    std::string& sink = bytes_[stream];
    const std::size_t before = sink.size();
    sink.resize(before + kChunk);
    const ssize_t got = ::read(streams_[stream].get(), sink.data() + before, kChunk);
    const int read_error = errno;
    sink.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got > 0) {
      return true;
    }
    if (got < 0 && (read_error == EAGAIN || read_error == EINTR)) {
      return false;
    }
    streams_[stream].reset();
    return false;
  }

  // Takes what is already in both pipes, a bounded amount, and closes them: after the grace no
  // descendant may keep the run waiting, not even one that escaped the child's group.
  void drain_and_close() {
    constexpr int kMostChunks = 64;
    for (std::size_t stream : {kOutput, kError}) {
      for (int chunk = 0; chunk < kMostChunks && streams_[stream].is_open(); ++chunk) {
        if (!read_chunk(stream)) {
          break;
        }
      }
      streams_[stream].reset();
    }
  }

  std::string take(std::size_t stream) { return std::move(bytes_[stream]); }

 private:
  std::array<FileDescriptor, 2> streams_;  // our read ends; closed once a stream has ended
  std::array<std::string, 2> bytes_;       // every byte read so far from each stream
};

// What the wait loop has seen so far.
struct WaitState {
  std::optional<Clock::time_point> limit_deadline;  // when the time limit passes, if any
  std::optional<Clock::time_point> grace_deadline;  // set when the child has ended
  bool timed_out = false;                           // the group was killed at the limit
  bool killed_descendants = false;                  // the group was killed after the grace
};

std::optional<Clock::time_point> next_deadline(const WaitState& state) {
  if (state.grace_deadline) {
    return state.grace_deadline;
  }
  return state.timed_out ? std::nullopt : state.limit_deadline;
}

// Reads both streams until each has ended while watching for the child's end through its pidfd.
// The child is killed at the time limit; once it has ended, descendants holding the pipes get
// the grace and then their group is killed and the pipes are abandoned.
WaitState wait_and_capture(const ChildProcess& child, const FileDescriptor& pidfd,
                           OutputCapture& capture, const ProcessOptions& options) {
  WaitState state;
  if (options.time_limit.count() > 0) {
    state.limit_deadline = Clock::now() + options.time_limit;
  }
  while (capture.any_open() || !state.grace_deadline) {
    std::array<pollfd, 3> watched{{
        {capture.fd(OutputCapture::kOutput), POLLIN, 0},
        {capture.fd(OutputCapture::kError), POLLIN, 0},
        {state.grace_deadline ? -1 : pidfd.get(), POLLIN, 0},
    }};
    if (::poll(watched.data(), watched.size(), poll_timeout(next_deadline(state))) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_os_error(errno, "cannot wait for the child " + std::to_string(child.pid()));
    }
    for (std::size_t stream : {OutputCapture::kOutput, OutputCapture::kError}) {
      if (watched[stream].revents != 0) {
        capture.read_chunk(stream);
      }
    }
    const Clock::time_point now = Clock::now();
    if (watched[2].revents != 0) {
      state.grace_deadline = now + options.grace;
    } else if (!state.grace_deadline && !state.timed_out && state.limit_deadline &&
               now >= *state.limit_deadline) {
      child.kill_group();
      state.timed_out = true;
    }
    if (state.grace_deadline && capture.any_open() && now >= *state.grace_deadline) {
      child.kill_group();
      capture.drain_and_close();
      state.killed_descendants = true;
    }
  }
  return state;
}

}  // namespace

CapturedRun run_validated(const ProcessOptions& options) {
  Pipe input = make_pipe();
  Pipe output = make_pipe();
  Pipe error = make_pipe();
  make_non_blocking(output.read_end);
  make_non_blocking(error.read_end);

  ChildProcess child =
      spawn_child(options, ChildStreams{input.read_end, output.write_end, error.write_end});
  // The waiting begins: standard input closes unwritten, so the child reads its end at once, and
  // our copies of the child's ends go, so each output pipe ends when the child's side closes.
  input = Pipe{};
  output.write_end.reset();
  error.write_end.reset();

  const FileDescriptor pidfd = open_pidfd(child);
  OutputCapture capture(std::move(output.read_end), std::move(error.read_end));
  const WaitState state = wait_and_capture(child, pidfd, capture, options);

  CapturedRun run;
  run.exit_code = child.reap();
  run.standard_output = capture.take(OutputCapture::kOutput);
  run.standard_error = capture.take(OutputCapture::kError);
  run.timed_out = state.timed_out;
  run.killed_descendants = state.killed_descendants;
  return run;
}

}  // namespace platform::detail

namespace platform {
namespace {

// The process id that a /proc entry's name spells, or 0 when it names no process.
pid_t process_id_of(const char* name) {
  pid_t pid = 0;
  const char* end = name + std::strlen(name);
  const auto [stop, error] = std::from_chars(name, end, pid);
  return error == std::errc{} && stop == end ? pid : 0;
}

// The parent of a process from /proc/PID/stat, or 0 when it cannot be read. The command name in
// parentheses may hold blanks and parentheses itself, so the fields are counted from the last
// closing parenthesis: state, then parent.
pid_t parent_of(pid_t pid) {
  std::array<char, 64> path{};
  const std::string_view prefix = "/proc/";
  std::memcpy(path.data(), prefix.data(), prefix.size());
  char* end = std::to_chars(path.data() + prefix.size(), path.data() + 40, pid).ptr;
  std::memcpy(end, "/stat", sizeof "/stat");

  detail::FileDescriptor stat(::open(path.data(), O_RDONLY | O_CLOEXEC));
  if (!stat.is_open()) {
    return 0;
  }
  std::array<char, 512> text{};
  const ssize_t got = ::read(stat.get(), text.data(), text.size() - 1);
  if (got <= 0) {
    return 0;
  }
  const char* after_name = std::strrchr(text.data(), ')');
  if (after_name == nullptr || std::strlen(after_name) < 5) {
    return 0;
  }
  const char* parent_field = after_name + 4;  // ") S " before the parent's id
  pid_t parent = 0;
  std::from_chars(parent_field, text.data() + got, parent);
  return parent;
}

}  // namespace

void kill_child_process_groups() noexcept {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) {
    return;
  }
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc.get())) {
    const pid_t pid = process_id_of(entry->d_name);
    if (pid > 0 && parent_of(pid) == self) {
      // Both: a child that has only just been started may not have made its group yet.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace platform
