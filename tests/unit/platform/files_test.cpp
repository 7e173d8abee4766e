// Whole-file reads and writes: every byte comes back as written, a write replaces what was there,
// a failure carries the system's own errno, and a read never blocks on or swallows what is not a
// small regular file.
#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The text of the error a call throws, or "" when it throws none.
template <class Call>
std::string error_text_of(Call call) {
  try {
    call();
  } catch (const std::system_error& error) {
    return platform::os_error_text(error.code());
  }
  return "";
}

TEST(Files, AWriteReplacesTheWholeContentAndAReadReturnsEveryByte) {
  const platform::TempDir directory = platform::TempDir::create();
  const auto file = directory.path() / "file";
  platform::write_file(file, "a much longer first content");
  const std::string bytes("a\0b\xff\n", 5);
  platform::write_file(file, bytes);
  EXPECT_EQ(platform::read_file(file), bytes);
  fs::create_symlink(file, directory.path() / "link");
  EXPECT_EQ(platform::read_file(directory.path() / "link"), bytes);
}

// What stands where a file is read, and how the read must fail.
struct RefusalCase {
  std::string what;  // what stands there
  fs::path path;     // where it stands
  std::string text;  // the error the read must throw
};

TEST(Files, AReadRefusesWhatIsNotARegularFileWithoutBlockingAndFailuresCarryTheErrno) {
  const platform::TempDir directory = platform::TempDir::create();
  const fs::path fifo = directory.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", directory.path() / "zero");
  const RefusalCase cases[] = {
      {"nothing", directory.path() / "missing", "No such file or directory (os error 2)"},
      {"a directory", directory.path(), "Is a directory (os error 21)"},
      {"a FIFO without a writer", fifo, "No such device or address (os error 6)"},
      {"a link to an endless device", directory.path() / "zero",
       "No such device or address (os error 6)"},
  };
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(error_text_of([&] { platform::read_file(c.path); }), c.text) << c.what;
  }
  EXPECT_EQ(error_text_of([&] { platform::write_file(directory.path() / "missing" / "f", "x"); }),
            "No such file or directory (os error 2)");
}

TEST(Files, AReadTakesSixtyFourMebibytesAndRefusesOneByteMore) {
  constexpr std::size_t mebibytes_64 = 64U << 20U;
  EXPECT_EQ(platform::read_limit_bytes, mebibytes_64);
  const platform::TempDir directory = platform::TempDir::create();
  const fs::path file = directory.path() / "large";
  platform::write_file(file, std::string(mebibytes_64, 'a'));
  EXPECT_EQ(platform::read_file(file).size(), mebibytes_64);
  fs::resize_file(file, mebibytes_64 + 1);
  EXPECT_EQ(error_text_of([&] { platform::read_file(file); }), "File too large (os error 27)");
}

}  // namespace
