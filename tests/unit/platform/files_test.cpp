// Whole-file reads and writes: every byte comes back as written, a write replaces what was there,
// and a failure carries the system's own errno.
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/temp_dir.hpp"

namespace {

TEST(Files, AWriteReplacesTheWholeContentAndAReadReturnsEveryByte) {
  const platform::TempDir directory = platform::TempDir::create();
  const auto file = directory.path() / "file";
  platform::write_file(file, "a much longer first content");
  const std::string bytes("a\0b\xff\n", 5);
  platform::write_file(file, bytes);
  EXPECT_EQ(platform::read_file(file), bytes);
}

TEST(Files, FailuresCarryTheSystemsErrno) {
  const platform::TempDir directory = platform::TempDir::create();
  const auto missing = directory.path() / "missing";
  const auto errno_of = [](auto&& call) {
    try {
      call();
    } catch (const std::system_error& error) {
      return error.code().value();
    }
    return 0;
  };
  EXPECT_EQ(errno_of([&] { platform::read_file(missing); }), ENOENT);
  EXPECT_EQ(errno_of([&] { platform::write_file(missing / "file", "x"); }), ENOENT);
  EXPECT_EQ(errno_of([&] { platform::read_file(directory.path()); }), EISDIR);
}

}  // namespace
