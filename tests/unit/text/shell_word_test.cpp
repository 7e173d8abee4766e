// A shell word reads back, through /bin/sh, as the very bytes it was made of.
#include "text/shell_word.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/process.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ShellWord, ReadsBackByteForByte) {
  EXPECT_EQ(text::shell_word("plain"), "'plain'");
  EXPECT_EQ(text::shell_word("it's"), R"('it'\''s')");
  const std::string texts[] = {
      "", "a b", "it's", "''", R"(\ " $HOME `x` $(y) ; & | * ?)", "line\nfeed\ttab", "\xC3\xA9",
  };
  for (const auto& text : texts) {
    const auto run = platform::Command("/bin/sh")
                         .args({"-c", "printf %s " + text::shell_word(text)})
                         .time_limit(30s)
                         .run();
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_EQ(run.standard_output, text);
  }
}

}  // namespace
