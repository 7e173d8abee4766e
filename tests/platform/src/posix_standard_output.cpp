// The writer behind StandardOutputBuffer. The buffer appends to a queue under a mutex and wakes
// the writer through an eventfd at each flush; the writer writes what it took with write(2) and
// says how far it got. While idle it also polls descriptor 1 when that is a pipe: a pipe whose
// reader has gone away reports POLLERR at once, so the program learns it without waiting for its
// next line. The state is shared with the writer thread, which a reader that never reads can keep
// in write(2) until the process ends.
//
// A regular file or the null device has no reader to wait for, and a write to it returns as soon
// as the kernel has the bytes; there each flush writes on the flushing thread instead, which spares
// the program the thread and a wake-up on another CPU for every flush.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/standard_output.hpp"

namespace platform {

namespace detail {

struct OutputWriterState {
  ~OutputWriterState() {
    if (wake_fd >= 0) {
      ::close(wake_fd);
    }
  }

  std::mutex mutex;                   // guards the counts, the queue, error and stopping
  std::condition_variable changed;    // notified as bytes are written or a write fails
  std::string pending;                // bytes not yet taken by the writer
  std::uint64_t appended = 0;         // bytes ever appended
  std::uint64_t handed = 0;           // of them, those appended before the last flush
  std::uint64_t written = 0;          // of them, those written (or dropped after a failure)
  int error = 0;                      // the first failure's errno; 0: none
  bool stopping = false;              // the buffer is gone: end once everything is written
  std::mutex listener_mutex;          // held while a listener runs or is replaced
  std::function<void(int)> listener;  // told of the first failure
  std::function<void()> on_written;   // told each time everything handed over is written
  int wake_fd = -1;                   // eventfd that wakes the writer; -1 when flushes write
  std::mutex inline_write_mutex;      // without a writer: held from taking a batch to writing it,
                                      // so that batches reach the descriptor in order
};

}  // namespace detail

namespace {

using detail::OutputWriterState;

// The most bytes that wait for a flush before the writer is woken anyway.
constexpr std::size_t wake_threshold = std::size_t{64} << 10;

void wake(const OutputWriterState& state) noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(state.wake_fd, &one, sizeof one);
}

// Whether every byte handed over so far is written, or a write failed; state.mutex is held.
bool all_written(const OutputWriterState& state) {
  return state.error != 0 || state.written >= state.handed;
}

// Tells the waits and the listener that everything handed over is written, when it is.
void tell_written(OutputWriterState& state) {
  bool all = false;
  {
    const std::scoped_lock lock(state.mutex);
    all = all_written(state);
  }
  state.changed.notify_all();
  const std::scoped_lock lock(state.listener_mutex);
  if (all && state.on_written) {
    state.on_written();
  }
}

void fail(OutputWriterState& state, int error) {
  {
    const std::scoped_lock lock(state.mutex);
    if (state.error != 0) {
      return;
    }
    state.error = error;
    state.pending.clear();
    state.written = state.appended;
  }
  {
    const std::scoped_lock lock(state.listener_mutex);
    if (state.listener) {
      state.listener(error);
    }
  }
  tell_written(state);
}

// Writes every byte of batch to descriptor 1; the errno of a failure, or 0.
int write_all(const std::string& batch) noexcept {
  std::size_t done = 0;
  while (done < batch.size()) {
    const ssize_t written = ::write(STDOUT_FILENO, batch.data() + done, batch.size() - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return written < 0 ? errno : EIO;
    }
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

bool standard_output_is_pipe() noexcept {
  struct stat status {};
  return ::fstat(STDOUT_FILENO, &status) == 0 && S_ISFIFO(status.st_mode);
}

// Whether descriptor 1 is a regular file or the null device, which no reader holds up.
bool standard_output_has_no_reader() noexcept {
  struct stat output {};
  struct stat null_device {};
  if (::fstat(STDOUT_FILENO, &output) != 0) {
    return false;
  }
  if (S_ISREG(output.st_mode)) {
    return true;
  }
  return S_ISCHR(output.st_mode) && ::stat("/dev/null", &null_device) == 0 &&
         S_ISCHR(null_device.st_mode) && output.st_rdev == null_device.st_rdev;
}

// Counts a batch written, or the write's failure.
void account(OutputWriterState& state, std::size_t size, int error) {
  if (error != 0) {
    fail(state, error);
    return;
  }
  {
    const std::scoped_lock lock(state.mutex);
    if (state.error == 0) {
      state.written += size;
    }
  }
  tell_written(state);
}

// Without a writer thread: writes what is pending on the calling thread.
void write_pending_here(OutputWriterState& state) {
  const std::scoped_lock writing(state.inline_write_mutex);
  std::string batch;
  {
    const std::scoped_lock lock(state.mutex);
    batch.swap(state.pending);
  }
  if (!batch.empty()) {
    account(state, batch.size(), write_all(batch));
  }
}

void write_until_stopped(OutputWriterState& state) {
  bool watches_reader = standard_output_is_pipe();
  for (;;) {
    std::array<pollfd, 2> watched{
        {{state.wake_fd, POLLIN, 0}, {watches_reader ? STDOUT_FILENO : -1, 0, 0}}};
    ::poll(watched.data(), watched.size(), -1);
    if (watched[1].revents != 0) {
      // POLLERR is a pipe without a reader; anything else is left for write(2) to tell.
      watches_reader = false;
      if ((watched[1].revents & POLLERR) != 0) {
        fail(state, EPIPE);
      }
    }
    std::uint64_t wakes = 0;
    [[maybe_unused]] const ssize_t read = ::read(state.wake_fd, &wakes, sizeof wakes);
    std::string batch;
    {
      const std::scoped_lock lock(state.mutex);
      batch.swap(state.pending);
      if (batch.empty() && state.stopping) {
        return;
      }
    }
    account(state, batch.size(), write_all(batch));
  }
}

}  // namespace

StandardOutputBuffer::StandardOutputBuffer() : state_(std::make_shared<OutputWriterState>()) {
  if (standard_output_has_no_reader()) {
    return;
  }
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wake_fd < 0) {
    throw std::system_error(errno, std::system_category(), "eventfd");
  }
  writer_ = std::thread([state = state_] { write_until_stopped(*state); });
}

StandardOutputBuffer::~StandardOutputBuffer() {
  bool stuck = false;
  {
    const std::scoped_lock lock(state_->mutex);
    state_->stopping = true;
    state_->handed = state_->appended;
    // Bytes not written by now wait on a reader that may never read.
    stuck = state_->error == 0 && state_->written < state_->handed;
  }
  if (!writer_.joinable()) {
    write_pending_here(*state_);
    return;
  }
  wake(*state_);
  if (stuck) {
    writer_.detach();
  } else {
    writer_.join();
  }
}

int StandardOutputBuffer::error() const noexcept {
  const std::scoped_lock lock(state_->mutex);
  return state_->error;
}

bool StandardOutputBuffer::is_written() const noexcept {
  const std::scoped_lock lock(state_->mutex);
  return all_written(*state_);
}

bool StandardOutputBuffer::wait_written(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [this] { return all_written(*state_); });
}

void StandardOutputBuffer::on_failure(std::function<void(int)> listener) {
  const std::scoped_lock lock(state_->listener_mutex);
  state_->listener = std::move(listener);
}

void StandardOutputBuffer::on_written(std::function<void()> listener) {
  const std::scoped_lock lock(state_->listener_mutex);
  state_->on_written = std::move(listener);
}

StandardOutputBuffer::int_type StandardOutputBuffer::overflow(int_type next) {
  if (!traits_type::eq_int_type(next, traits_type::eof())) {
    const char byte = traits_type::to_char_type(next);
    xsputn(&byte, 1);
  }
  return traits_type::not_eof(next);
}

std::streamsize StandardOutputBuffer::xsputn(const char_type* bytes, std::streamsize count) {
  bool wakes = false;
  {
    const std::scoped_lock lock(state_->mutex);
    const auto size = static_cast<std::size_t>(count);
    state_->appended += size;
    if (state_->error != 0) {
      state_->written += size;
      return count;
    }
    state_->pending.append(bytes, size);
    wakes = state_->pending.size() >= wake_threshold;
  }
  if (wakes) {
    hand_over();
  }
  return count;
}

int StandardOutputBuffer::sync() {
  {
    const std::scoped_lock lock(state_->mutex);
    state_->handed = state_->appended;
    if (state_->error != 0) {
      return -1;
    }
  }
  hand_over();
  return 0;
}

void StandardOutputBuffer::hand_over() {
  if (writer_.joinable()) {
    wake(*state_);
  } else {
    write_pending_here(*state_);
  }
}

}  // namespace platform
