// What a run keeps of one output stream: every byte up to a limit, and past it the first and the
// last half of the limit, with the count of the bytes left out between them. Memory stays within
// the limit whatever the stream's length, and the counts are 64-bit, so nothing wraps at 4 GiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::detail {

class BoundedCapture {
 public:
  // limit is the most bytes kept; its first half is the head, the rest the tail.
  explicit BoundedCapture(std::size_t limit) noexcept
      : head_limit_(limit / 2), tail_limit_(limit - limit / 2) {}

  void append(std::string_view bytes);

  // The kept bytes: the head, then the tail in the order they came.
  std::string take();

  // How many bytes came between the head and the tail and were not kept.
  std::uint64_t omitted() const noexcept { return omitted_; }

 private:
  void append_to_tail(std::string_view bytes);

  std::size_t head_limit_;      // the most bytes the head keeps
  std::size_t tail_limit_;      // the most bytes the tail keeps
  std::string head_;            // the first bytes of the stream
  std::string tail_;            // the latest bytes once the head is full; a ring once full itself
  std::size_t tail_start_ = 0;  // where the oldest byte of a full tail ring stands
  std::uint64_t omitted_ = 0;   // bytes pushed out of the tail
};

}  // namespace platform::detail
