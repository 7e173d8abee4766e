// The writer behind StandardOutputBuffer. The buffer appends to a queue under a mutex and wakes
// the writer through an eventfd at each flush; the writer writes what it took with write(2) and
// says how far it got. While idle it also polls descriptor 1 when that is a pipe: a pipe whose
// reader has gone away reports POLLERR at once, so the program learns it without waiting for its
// next line. The state is shared with the writer thread, which a reader that never reads can keep
// in write(2) until the process ends.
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
  ~OutputWriterState() { ::close(wake_fd); }

  std::mutex mutex;                   // guards everything below but the listener and wake_fd
  std::condition_variable changed;    // notified as bytes are written or a write fails
  std::string pending;                // bytes not yet taken by the writer
  std::uint64_t appended = 0;         // bytes ever appended
  std::uint64_t handed = 0;           // of them, those appended before the last flush
  std::uint64_t written = 0;          // of them, those written (or dropped after a failure)
  int error = 0;                      // the first failure's errno; 0: none
  bool stopping = false;              // the buffer is gone: end once everything is written
  std::mutex listener_mutex;          // held while the listener runs or is replaced
  std::function<void(int)> listener;  // told of the first failure
  int wake_fd = -1;                   // eventfd that wakes the writer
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
  state.changed.notify_all();
  const std::scoped_lock lock(state.listener_mutex);
  if (state.listener) {
    state.listener(error);
  }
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
    if (const int error = write_all(batch); error != 0) {
      fail(state, error);
      continue;
    }
    {
      const std::scoped_lock lock(state.mutex);
      if (state.error == 0) {
        state.written += batch.size();
      }
    }
    state.changed.notify_all();
  }
}

}  // namespace

StandardOutputBuffer::StandardOutputBuffer() : state_(std::make_shared<OutputWriterState>()) {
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

bool StandardOutputBuffer::wait_written(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(
      lock, timeout, [this] { return state_->error != 0 || state_->written >= state_->handed; });
}

void StandardOutputBuffer::on_failure(std::function<void(int)> listener) {
  const std::scoped_lock lock(state_->listener_mutex);
  state_->listener = std::move(listener);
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
    wake(*state_);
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
  wake(*state_);
  return 0;
}

}  // namespace platform
