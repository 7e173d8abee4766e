// The head-and-tail buffer of one output stream. The head fills first; later bytes go to the tail,
// which grows to its limit and then turns into a ring whose oldest bytes are overwritten and
// counted as omitted.
#include "bounded_capture.hpp"

#include <algorithm>

namespace platform::detail {

void BoundedCapture::append(std::string_view bytes) {
  const std::size_t to_head = std::min(bytes.size(), head_limit_ - head_.size());
  head_.append(bytes.substr(0, to_head));
  bytes.remove_prefix(to_head);
  if (!bytes.empty()) {
    append_to_tail(bytes);
  }
}

void BoundedCapture::append_to_tail(std::string_view bytes) {
  if (head_.capacity() < head_limit_ + tail_limit_) {
    // The head is full and will be all that take() returns with the tail after it: making it
    // room now, while the stream still runs, spares the end of a run a copy of the head.
    head_.reserve(head_limit_ + tail_limit_);
  }
  if (bytes.size() >= tail_limit_) {
    // The new bytes alone fill the tail: everything older in it is pushed out.
    omitted_ += tail_.size() + (bytes.size() - tail_limit_);
    tail_.assign(bytes.substr(bytes.size() - tail_limit_));
    tail_start_ = 0;
    return;
  }
  const std::size_t room = tail_limit_ - tail_.size();
  const std::size_t to_grow = std::min(room, bytes.size());
  tail_.append(bytes.substr(0, to_grow));
  bytes.remove_prefix(to_grow);
  // The rest overwrites the oldest bytes of the full ring, wrapping at its end.
  while (!bytes.empty()) {
    const std::size_t run = std::min(bytes.size(), tail_limit_ - tail_start_);
    std::copy_n(bytes.data(), run, tail_.begin() + static_cast<std::ptrdiff_t>(tail_start_));
    omitted_ += run;
    bytes.remove_prefix(run);
    tail_start_ = (tail_start_ + run) % tail_limit_;
  }
}

std::string BoundedCapture::take() {
  // Two appends of the ring's halves, oldest first: plain copies, where a rotation of the ring
  // in place would walk a 32 MiB tail byte by byte in an unoptimised build.
  std::string kept = std::move(head_);
  kept.reserve(kept.size() + tail_.size());
  const std::string_view tail = tail_;
  kept.append(tail.substr(tail_start_));
  kept.append(tail.substr(0, tail_start_));
  head_.clear();
  tail_.clear();
  tail_start_ = 0;
  return kept;
}

}  // namespace platform::detail
