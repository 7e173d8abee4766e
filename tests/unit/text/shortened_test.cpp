// How long texts are shortened for reports: the limit, where the cuts fall, and the line that
// counts what is not shown.
#include "text/shortened.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

// The documented limit, 1 MiB, and the half of it each side keeps.
constexpr std::size_t limit = 1048576;
constexpr std::size_t half = 524288;

std::string not_shown_line(std::uint64_t bytes) {
  return "\n[" + std::to_string(bytes) + " bytes not shown]\n";
}

// Whether shortened gave expected; on a difference, says where instead of printing megabytes.
testing::AssertionResult same(const std::string& observed, const std::string& expected) {
  if (observed == expected) {
    return testing::AssertionSuccess();
  }
  const auto differ =
      std::mismatch(observed.begin(), observed.end(), expected.begin(), expected.end());
  const auto at = static_cast<std::size_t>(differ.first - observed.begin());
  return testing::AssertionFailure()
         << observed.size() << " bytes, expected " << expected.size() << "; they differ at byte "
         << at << ": " << testing::PrintToString(observed.substr(at, 40)) << " instead of "
         << testing::PrintToString(expected.substr(at, 40));
}

TEST(Shortened, ALimitOfOneMebibyteKeepsTextsUpToItWhole) {
  EXPECT_EQ(text::report_text_limit, limit);
  const std::string fits(limit, 'a');
  EXPECT_TRUE(same(text::shortened(fits), fits));
  EXPECT_EQ(text::shortened(""), "");
  const std::string over = std::string(half, 'h') + "m" + std::string(half, 't');
  EXPECT_TRUE(same(text::shortened(over),
                   std::string(half, 'h') + not_shown_line(1) + std::string(half, 't')));
}

// A cut that would fall inside a UTF-8 sequence moves to the sequence's start (the head's) or past
// its end (the tail's), never splitting it; bytes that are not UTF-8 are cut where they stand.
TEST(Shortened, CutsFallBetweenSequences) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string grin = "\xF0\x9F\x98\x80";
  // A euro sign over the head's cut: one byte of it before the cut, so it goes to the middle.
  {
    const std::string text = std::string(half - 1, 'h') + euro + std::string(half, 't');
    EXPECT_TRUE(same(text::shortened(text),
                     std::string(half - 1, 'h') + not_shown_line(3) + std::string(half, 't')));
  }
  // A four-byte sequence over the tail's cut: the tail starts after it.
  {
    const std::string text = std::string(half + 5, 'h') + grin + std::string(half - 2, 't');
    EXPECT_TRUE(same(text::shortened(text),
                     std::string(half, 'h') + not_shown_line(9) + std::string(half - 2, 't')));
  }
  // A sequence ending right at the head's cut stays whole in the head.
  {
    const std::string text = std::string(half - 3, 'h') + euro + std::string(half + 1, 't');
    EXPECT_TRUE(same(text::shortened(text), std::string(half - 3, 'h') + euro + not_shown_line(1) +
                                                std::string(half, 't')));
  }
  // Stray continuation bytes are not a sequence to keep whole: the cuts stay where they are.
  {
    const std::string text(limit + 2, '\x80');
    EXPECT_TRUE(same(text::shortened(text),
                     std::string(half, '\x80') + not_shown_line(2) + std::string(half, '\x80')));
  }
}

TEST(Shortened, BytesLeftOutBeforeAreCountedToo) {
  const std::string over = std::string(half, 'h') + "mm" + std::string(half, 't');
  EXPECT_TRUE(same(text::shortened(over, 5000000000),
                   std::string(half, 'h') + not_shown_line(5000000002) + std::string(half, 't')));
  // A text that fits but lost bytes in its middle shows them there, and loses nothing more.
  EXPECT_EQ(text::shortened("headtail", 7), "head" + not_shown_line(7) + "tail");
  EXPECT_EQ(text::shortened("h\xE2\x82\xACt", 7), "h" + not_shown_line(7) + "\xE2\x82\xACt");
  EXPECT_EQ(text::shortened("", 3), not_shown_line(3));
}

// A text shortened as it is built is the text shortened once whole, however it comes in pieces
// and wherever its cuts fall: below, at and past the limit, cuts inside sequences, pieces of one
// byte and pieces longer than what either end keeps.
TEST(ShortenedText, IsShortenedOfTheWholeHoweverItIsBuilt) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string texts[] = {
      "",
      "short",
      std::string(limit, 'a'),
      std::string(limit + 1, 'a'),
      std::string(half - 1, 'h') + euro + std::string(half, 't'),
      std::string(half + 5, 'h') + "\xF0\x9F\x98\x80" + std::string(half - 2, 't'),
      std::string(limit + 2, '\x80'),
      std::string(3 * limit, 'x') + euro + "end",
  };
  for (const auto& whole : texts) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, limit}) {
      if (piece == 1 && whole.size() > limit + 2) {
        continue;  // a byte at a time over megabytes proves nothing more and takes long
      }
      text::ShortenedText built;
      for (std::size_t at = 0; at < whole.size(); at += piece) {
        built.append(std::string_view(whole).substr(at, piece));
      }
      EXPECT_TRUE(same(built.str(), text::shortened(whole)))
          << whole.size() << " bytes in pieces of " << piece;
    }
  }
}

// Just past the limit, one byte at a time, the text is shortened right at every length: where
// the kept ends are trimmed as the text grows, too.
TEST(ShortenedText, IsShortenedRightAtEveryLengthJustPastTheLimit) {
  std::string whole;
  text::ShortenedText built;
  for (std::size_t length = 1; length <= limit + 64; ++length) {
    whole += static_cast<char>('a' + length % 26);
    built.append(std::string_view(whole).substr(length - 1));
    if (length > limit - 2) {
      ASSERT_TRUE(same(built.str(), text::shortened(whole))) << length << " bytes";
    }
  }
}

}  // namespace
