// Capturing what a case body writes through std::cout, std::cerr and std::clog.
//
// The three streams are shared by every thread, so the harness puts one routing buffer under
// each of them for the span of a run. A write goes to the buffer of the case that the writing
// thread is running (cout to its standard output, cerr and clog to its standard error), or, when
// that thread runs no case, straight through to the stream's own buffer. Writes to the file
// descriptors themselves (printf, write(2), a child process) are not seen: descriptors 1 and 2
// belong to the whole process, so what reaches them cannot be told apart by case.
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>
#include <string_view>

namespace harness {

// What one stream of one case received: whole up to a bound, else its head and its tail with
// the count of the bytes left out between them, so a case that floods cannot exhaust memory.
class CapturedStream {
 public:
  void append(std::string_view bytes);
  // The captured text as a report shows it: whole when short, else shortened.
  std::string shown() const;
  bool empty() const { return head_.empty(); }

 private:
  std::string head_;           // the first bytes, up to half the shown limit
  std::string tail_;           // the bytes after the head; its front is dropped as it grows
  std::uint64_t omitted_ = 0;  // bytes dropped from the tail's front
};

// The output of one case.
struct CapturedOutput {
  CapturedStream out;  // what went through std::cout
  CapturedStream err;  // what went through std::cerr and std::clog
};

// Makes output the target of this thread's writes to the three streams while it lives.
class CaptureScope {
 public:
  explicit CaptureScope(CapturedOutput& output);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;
};

// Puts the routing buffers under std::cout, std::cerr and std::clog while it lives; the streams
// get their own buffers back at its end. Make it before the run's threads start and let it end
// after they are joined. What passes through (no case running on the thread, or --nocapture) is
// flushed at once, so that it keeps its place among the lines of the harness's own report: the
// program puts std::cout onto the report's own queue, and std::cerr goes straight to its
// descriptor.
class StreamRouting {
 public:
  StreamRouting();
  ~StreamRouting();
  StreamRouting(const StreamRouting&) = delete;
  StreamRouting& operator=(const StreamRouting&) = delete;

 private:
  // The buffer under one stream: writes go to the writing thread's case, or to original.
  class Router final : public std::streambuf {
   public:
    Router(std::streambuf* original, CapturedStream CapturedOutput::*stream)
        : original_(original), stream_(stream) {}
    std::streambuf* original() const { return original_; }

   protected:
    int_type overflow(int_type character) override;
    std::streamsize xsputn(const char_type* characters, std::streamsize count) override;
    int sync() override;

   private:
    std::streambuf* original_;                // the stream's own buffer
    CapturedStream CapturedOutput::*stream_;  // which stream of a case this one feeds
  };

  Router out_;  // under std::cout
  Router err_;  // under std::cerr
  Router log_;  // under std::clog
};

}  // namespace harness
