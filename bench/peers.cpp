// The runner's peers (see peers.hpp): this process's side of each run. What the namespace
// peer's process 1 and its child run is in namespace_process.cpp.
#include "peers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "namespace_process.hpp"

extern char** environ;

namespace bench {
namespace {

void check(bool succeeded, const char* call) {
  if (!succeeded) {
    throw std::system_error(errno, std::generic_category(), call);
  }
}

// One owned descriptor, closed with the object or before it.
class Descriptor {
 public:
  Descriptor() noexcept = default;
  explicit Descriptor(int descriptor) noexcept : descriptor_(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }

  int get() const noexcept { return descriptor_; }

  void close() noexcept { reset(-1); }

  // Closes the descriptor held, if any, and holds this one instead.
  void reset(int descriptor) noexcept {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
    descriptor_ = descriptor;
  }

 private:
  int descriptor_ = -1;  // the descriptor; -1 when none
};

// Both ends of a pipe, each close-on-exec until it is moved onto a standard stream.
struct Pipe {
  Pipe() {
    std::array<int, 2> ends{-1, -1};
    check(::pipe2(ends.data(), O_CLOEXEC) == 0, "pipe2");
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
  }

  Descriptor read_end;   // the end a reader holds
  Descriptor write_end;  // the end a writer holds
};

// A child's three standard streams and the ends this process keeps of them.
struct Streams {
  // The child's end of each stream, in the order 0, 1, 2.
  std::array<int, 3> child_ends() const {
    return {input.read_end.get(), output.write_end.get(), error.write_end.get()};
  }

  // Once the child holds its ends: drops this process's copies, which closes standard input,
  // unwritten, at once.
  void hand_over() noexcept {
    input.read_end.close();
    input.write_end.close();
    output.write_end.close();
    error.write_end.close();
  }

  Pipe input;   // standard input
  Pipe output;  // standard output
  Pipe error;   // standard error
};

// A started process, killed and reaped with the object unless reap() reaped it first.
class StartedProcess {
 public:
  explicit StartedProcess(pid_t pid) noexcept : pid_(pid) {}
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;
  ~StartedProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }

  // Gives the process up to a new owner, unreaped.
  pid_t release() noexcept { return std::exchange(pid_, -1); }

  // Waits for the process and gives its wait status.
  int reap() noexcept {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;  // the process; -1 once reaped
};

// What the first process reported of the child's end.
struct ReportedEnd {
  int status = -1;     // the child's wait status; -1 without a socket
  bool alone = false;  // nothing but the first process was left in the namespace
};

// Reads standard output and standard error to their end and, when report_socket is not -1, the
// first process's reports up to the child's end.
ReportedEnd read_to_end(Streams& streams, int report_socket) {
  std::array<pollfd, 3> watched{{{streams.output.read_end.get(), POLLIN, 0},
                                 {streams.error.read_end.get(), POLLIN, 0},
                                 {report_socket, POLLIN, 0}}};
  ReportedEnd end;
  std::array<char, 4096> bytes{};
  // poll passes over a negative descriptor: each one is set so once it has nothing more to say.
  while (watched[0].fd >= 0 || watched[1].fd >= 0 || watched[2].fd >= 0) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      check(errno == EINTR, "poll");
      continue;
    }
    for (std::size_t index = 0; index < 2; ++index) {
      pollfd& stream = watched[index];
      if (stream.revents != 0) {
        const ssize_t got = ::read(stream.fd, bytes.data(), bytes.size());
        check(got >= 0, "read");
        stream.fd = got == 0 ? -1 : stream.fd;
      }
    }
    if (watched[2].revents != 0) {
      detail::NamespaceReport report{};
      const ssize_t got = ::recv(report_socket, &report, sizeof report, 0);
      check(got >= 0, "recv");
      if (got == 0) {
        throw std::runtime_error("the namespace's first process ended without reporting an end");
      }
      if (report.kind == detail::child_started && report.value != 0) {
        throw std::system_error(report.value, std::generic_category(), "the child's start");
      }
      if (report.kind == detail::child_ended) {
        end = {report.value, report.alone != 0};
        watched[2].fd = -1;
      }
    }
  }
  return end;
}

constexpr std::size_t stack_bytes = std::size_t{64} << 10;

// A first process that reported the namespace empty but itself, still exiting (its exit tears the
// namespaces down), with the stacks it and its child ran on; reaped by the thread's next run or
// as the thread ends, as the runner reaps its keepers.
class EndingFirstProcess {
 public:
  EndingFirstProcess() = default;
  EndingFirstProcess(const EndingFirstProcess&) = delete;
  EndingFirstProcess& operator=(const EndingFirstProcess&) = delete;
  ~EndingFirstProcess() { reap(); }

  void hand_over(StartedProcess& first, std::unique_ptr<char[]> first_stack,
                 std::unique_ptr<char[]> child_stack) {
    pid_ = first.release();
    first_stack_ = std::move(first_stack);
    child_stack_ = std::move(child_stack);
  }

  void reap() noexcept {
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    first_stack_.reset();
    child_stack_.reset();
  }

 private:
  pid_t pid_ = -1;                       // the first process; -1: none
  std::unique_ptr<char[]> first_stack_;  // what it runs on until it is reaped
  std::unique_ptr<char[]> child_stack_;  // its child's, likewise
};

thread_local EndingFirstProcess ending_first_process;

}  // namespace

int run_in_own_namespace(const char* program, bool isolated) {
  ending_first_process.reap();
  Streams streams;
  std::array<int, 2> sockets{-1, -1};
  check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets.data()) == 0, "socketpair");
  Descriptor reports(sockets[0]);
  Descriptor first_process_end(sockets[1]);
  // Both stacks outlive process 1, which first_process (or ending_first_process) reaps before
  // they go; so does the plan, which process 1 reads only until it reports the child's end.
  auto first_stack = std::make_unique<char[]>(stack_bytes);
  auto child_stack = std::make_unique<char[]>(stack_bytes);
  detail::NamespacePlan plan;
  plan.program = program;
  const std::array<int, 3> child_ends = streams.child_ends();
  std::copy(child_ends.begin(), child_ends.end(), std::begin(plan.child_ends));
  plan.report = first_process_end.get();
  plan.child_stack_top = child_stack.get() + stack_bytes;
  plan.isolated = isolated;
  const int namespaces = CLONE_NEWPID | (isolated ? CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC : 0);
  const pid_t first = ::__clone(detail::keep_namespace, first_stack.get() + stack_bytes,
                                CLONE_VM | namespaces | SIGCHLD, &plan);
  check(first > 0, "clone");
  StartedProcess first_process(first);
  streams.hand_over();
  first_process_end.close();
  const ReportedEnd end = read_to_end(streams, reports.get());
  if (end.alone) {
    ending_first_process.hand_over(first_process, std::move(first_stack), std::move(child_stack));
  } else {
    first_process.reap();
  }
  return end.status;
}

int spawn_with_pipes(const std::vector<std::string>& command_line) {
  Streams streams;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> owned(
      &actions, posix_spawn_file_actions_destroy);
  const std::array<int, 3> child_ends = streams.child_ends();
  for (std::size_t stream = 0; stream < child_ends.size(); ++stream) {
    posix_spawn_file_actions_adddup2(&actions, child_ends[stream], static_cast<int>(stream));
  }
  std::vector<char*> argv;
  argv.reserve(command_line.size() + 1);
  for (const std::string& word : command_line) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  pid_t child = 0;
  if (const int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
      error != 0) {
    throw std::system_error(error, std::generic_category(), "posix_spawnp " + command_line[0]);
  }
  StartedProcess started(child);
  streams.hand_over();
  read_to_end(streams, -1);
  return started.reap();
}

}  // namespace bench
