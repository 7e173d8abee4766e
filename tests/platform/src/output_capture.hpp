// The runner's read ends of a child's standard output and standard error, and what is kept of
// each: at most capture_limit_bytes a stream (bounded_capture.hpp), read one chunk per wake-up.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "bounded_capture.hpp"
#include "platform/process.hpp"
#include "posix.hpp"
#include "run_holder.hpp"

namespace platform::detail {

// Our read ends of the child's standard output and standard error and what is kept of each.
class OutputCapture {
 public:
  static constexpr std::size_t output = 0;  // index of standard output
  static constexpr std::size_t error = 1;   // index of standard error

  OutputCapture(FileDescriptor output_end, FileDescriptor error_end)
      : kept_{BoundedCapture(capture_limit_bytes), BoundedCapture(capture_limit_bytes)},
        chunk_(new char[chunk_bytes]) {
    streams_[output] = std::move(output_end);
    streams_[error] = std::move(error_end);
  }

  bool any_open() const noexcept { return streams_[0].is_open() || streams_[1].is_open(); }
  int fd(std::size_t stream) const noexcept { return streams_[stream].get(); }

  // Reads one chunk; closes the stream at its end or when reading fails. One chunk per wake-up
  // keeps a child that never stops writing from holding the loop past its deadlines.
  // Returns whether more may be waiting.
  bool read_chunk(std::size_t stream) {
    const ssize_t got = ::read(streams_[stream].get(), chunk_.get(), chunk_bytes);
    if (got > 0) {
      kept_[stream].append(std::string_view(chunk_.get(), static_cast<std::size_t>(got)));
      return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      return false;
    }
    streams_[stream].reset();
    return false;
  }

  // Reads what is in both pipes until each ends or until the deadline, then closes them: after
  // the grace no descendant may keep the run waiting, not even one no kill could reach.
  // Returns whether both pipes reached their end.
  bool drain_until(Clock::time_point deadline) {
    while (any_open() && Clock::now() < deadline) {
      std::array<pollfd, 2> watched{{{fd(output), POLLIN, 0}, {fd(error), POLLIN, 0}}};
      const timespec timeout = wake_before(deadline);
      if (::ppoll(watched.data(), watched.size(), &timeout, nullptr) < 0 && errno != EINTR) {
        break;
      }
      for (std::size_t stream : {output, error}) {
        if (watched[stream].revents != 0) {
          read_chunk(stream);
        }
      }
    }
    const bool ended = !any_open();
    streams_[output].reset();
    streams_[error].reset();
    return ended;
  }

  void move_into(CapturedRun& run) {
    run.standard_output = kept_[output].take();
    run.standard_output_omitted = kept_[output].omitted();
    run.standard_error = kept_[error].take();
    run.standard_error_omitted = kept_[error].omitted();
  }

 private:
  std::array<FileDescriptor, 2> streams_;  // our read ends; closed once a stream has ended
  std::array<BoundedCapture, 2> kept_;     // what is kept of each stream
  // One read's bytes on their way into kept_: on the heap, since a capture may be made on a
  // thread's stack, which can be small.
  static constexpr std::size_t chunk_bytes = std::size_t{64} * 1024;
  std::unique_ptr<char[]> chunk_;
};

}  // namespace platform::detail
