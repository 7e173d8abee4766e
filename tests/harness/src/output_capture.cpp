// The routing buffers and the bounded capture of a case's stream output.
//
// The routers keep no buffer of their own (no put area), so every write reaches overflow or
// xsputn at once and routing needs no state shared between threads: the target is reached
// through a thread_local pointer that only CaptureScope sets, for the span of one body call on
// the worker's own thread, and clears on every way out.
#include "output_capture.hpp"

#include <iostream>

#include "text/shortened.hpp"

namespace harness {

namespace {

thread_local CapturedOutput* current_output = nullptr;

// How many bytes of a stream's head are kept, and how many of its tail at least once the
// capture has had to drop bytes: together, what a report shows whole.
constexpr std::size_t kept_half = text::report_text_limit / 2;

}  // namespace

void CapturedStream::append(std::string_view bytes) {
  const std::size_t to_head = std::min(bytes.size(), kept_half - head_.size());
  head_.append(bytes.substr(0, to_head));
  tail_.append(bytes.substr(to_head));
  // Dropping the front only once the tail holds twice what is kept makes appending amortised
  // constant time.
  if (tail_.size() > 2 * kept_half) {
    const std::size_t dropped = tail_.size() - kept_half;
    tail_.erase(0, dropped);
    omitted_ += dropped;
  }
}

std::string CapturedStream::shown() const {
  return text::shortened(head_ + tail_, omitted_);
}

CaptureScope::CaptureScope(CapturedOutput& output) {
  current_output = &output;
}

CaptureScope::~CaptureScope() {
  current_output = nullptr;
}

StreamRouting::StreamRouting()
    : out_(std::cout.rdbuf(), &CapturedOutput::out),
      err_(std::cerr.rdbuf(), &CapturedOutput::err),
      log_(std::clog.rdbuf(), &CapturedOutput::err) {
  std::cout.flush();
  std::clog.flush();
  std::cout.rdbuf(&out_);
  std::cerr.rdbuf(&err_);
  std::clog.rdbuf(&log_);
}

StreamRouting::~StreamRouting() {
  std::cout.rdbuf(out_.original());
  std::cerr.rdbuf(err_.original());
  std::clog.rdbuf(log_.original());
}

StreamRouting::Router::int_type StreamRouting::Router::overflow(int_type character) {
  if (traits_type::eq_int_type(character, traits_type::eof())) {
    return traits_type::not_eof(character);
  }
  const char_type as_char = traits_type::to_char_type(character);
  return xsputn(&as_char, 1) == 1 ? character : traits_type::eof();
}

std::streamsize StreamRouting::Router::xsputn(const char_type* characters, std::streamsize count) {
  if (current_output == nullptr) {
    const std::streamsize written = original_->sputn(characters, count);
    original_->pubsync();
    return written;
  }
  (current_output->*stream_).append(std::string_view(characters, static_cast<std::size_t>(count)));
  return count;
}

int StreamRouting::Router::sync() {
  return current_output == nullptr ? original_->pubsync() : 0;
}

}  // namespace harness
