// What a capture keeps of a stream: all of it up to the limit, then the head and the tail with
// an exact count of what lies between, however the bytes arrive and however many there are.
#include "bounded_capture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A stream cut into pieces, and what a capture with a limit of 8 must keep of it.
struct CaptureCase {
  std::vector<std::string> pieces;  // the stream as it arrives
  std::string kept;                 // the head, then the tail
  std::uint64_t omitted;            // bytes left out between them
};

TEST(BoundedCapture, KeepsTheHeadAndTheTailAndCountsWhatIsBetween) {
  const CaptureCase cases[] = {
      {{}, "", 0},
      {{"abc"}, "abc", 0},
      {{"abcdefgh"}, "abcdefgh", 0},
      {{"abcdefghi"}, "abcdfghi", 1},
      {{"abcd", "efgh", "ijkl"}, "abcdijkl", 4},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, "abcdghij", 2},
      {{"ab", "cdefghijklmnopqrstu", "vw"}, "abcdtuvw", 15},
      {{"abcdefghij", "k", "lm"}, "abcdjklm", 5},
  };
  for (const CaptureCase& c : cases) {
    platform::detail::BoundedCapture capture(8);
    std::string whole;
    for (const std::string& piece : c.pieces) {
      capture.append(piece);
      whole += piece;
    }
    SCOPED_TRACE(whole);
    EXPECT_EQ(capture.omitted(), c.omitted);
    EXPECT_EQ(capture.take(), c.kept);
  }
}

TEST(BoundedCapture, CountsPastFourGibibytesWithoutKeepingMore) {
  platform::detail::BoundedCapture capture(16);
  const std::string mebibyte(std::size_t{1} << 20U, 'x');
  constexpr std::uint64_t pieces = 4097;  // 4 GiB and one MiB
  for (std::uint64_t piece = 0; piece < pieces; ++piece) {
    capture.append(mebibyte);
  }
  capture.append("END");
  EXPECT_EQ(capture.omitted(), pieces * mebibyte.size() + 3 - 16);
  EXPECT_EQ(capture.take(), "xxxxxxxxxxxxxEND");
}

}  // namespace
