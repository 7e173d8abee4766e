// How operating-system errors read in failure reports.
#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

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

}  // namespace
