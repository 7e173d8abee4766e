// A stream buffer over this process's standard output whose writes never block the thread that
// makes them: the bytes are handed to a writer thread of its own, which writes them to descriptor
// 1 with write(2). A report's reader that reads slowly, or not at all, then stalls that thread
// alone, and whoever wrote can still wait for the bytes with a bound of its choosing. (A regular
// file or the null device, which have no reader, are written by each flush itself.) It remembers
// why a write failed, so the program can tell a closed reader (EPIPE) from a full disk, and when
// descriptor 1 is a pipe it notices the reader going away even while nothing is being written.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <streambuf>
#include <thread>

namespace platform {

namespace detail {
struct OutputWriterState;
}  // namespace detail

class StandardOutputBuffer : public std::streambuf {
 public:
  // Starts the writer thread. Throws std::system_error when it or its wake-up descriptor cannot
  // be had.
  StandardOutputBuffer();
  // Hands over what is still buffered and ends the writer thread once it has written it. Wait
  // for that first (wait_written): bytes not yet written then are left to a writer that ends
  // with the process.
  ~StandardOutputBuffer() override;
  StandardOutputBuffer(const StandardOutputBuffer&) = delete;
  StandardOutputBuffer& operator=(const StandardOutputBuffer&) = delete;

  // The errno of the first write that failed, or 0. After a failure every later byte is dropped.
  int error() const noexcept;

  // Whether every byte handed over (by a flush) so far has been written, or a write failed.
  bool is_written() const noexcept;

  // Waits at most timeout until is_written(); true then.
  bool wait_written(std::chrono::nanoseconds timeout);

  // Called once, on the writer's thread (or the flushing one), with the errno of the first
  // failure; replacing it waits for a call of the one before that may be running. Empty: nobody is
  // told.
  void on_failure(std::function<void(int)> listener);

  // Called on the same thread each time is_written() becomes true, so that a wait for it can
  // sleep on something of its own; replaced as on_failure is.
  void on_written(std::function<void()> listener);

 protected:
  int_type overflow(int_type next) override;
  std::streamsize xsputn(const char_type* bytes, std::streamsize count) override;
  int sync() override;

 private:
  // Has what is pending written: woken on the writer's thread, or here without one.
  void hand_over();

  std::shared_ptr<detail::OutputWriterState> state_;  // shared with the writer thread, which may
                                                      // outlive this object when stuck
  std::thread writer_;  // joined at the end, or left running when stuck in a write; none when
                        // each flush writes
};

}  // namespace platform
