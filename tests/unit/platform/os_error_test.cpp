// How operating-system errors read in failure reports.
#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <system_error>
#include <utility>

namespace {

struct ErrorCase {
  std::error_code error;  // the error to render
  std::string text;       // how it must read
};

TEST(OsErrorText, RendersErrnoWithItsNumberAndOtherCategoriesAlone) {
  const ErrorCase cases[] = {
      {{ENOENT, std::system_category()}, "No such file or directory (os error 2)"},
      {{EACCES, std::generic_category()}, "Permission denied (os error 13)"},
      {{ENXIO, std::system_category()}, "No such device or address (os error 6)"},
      {{EFBIG, std::system_category()}, "File too large (os error 27)"},
      {std::make_error_code(std::future_errc::no_state), "No associated state"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(platform::os_error_text(c.error), c.text);
  }
}

// A thrown error reads as what was being done and the system's text once, whether or not a
// context was given.
TEST(OsErrorLine, SaysTheSystemsTextOnce) {
  const std::pair<std::system_error, std::string> cases[] = {
      {std::system_error(EPERM, std::system_category(), "cannot start the guardian"),
       "cannot start the guardian: Operation not permitted (os error 1)"},
      {std::system_error(EAGAIN, std::system_category(), ""),
       ": Resource temporarily unavailable (os error 11)"},
  };
  for (const auto& [error, line] : cases) {
    EXPECT_EQ(platform::os_error_line(error), line);
  }
}

}  // namespace
