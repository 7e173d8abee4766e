// A file that grows past the read limit between the look at its size and the end of its read is
// refused, not cut at the limit and taken for the whole file. The race is made certain: this
// program stands in for fstat, and once armed it grows the file right after the kernel has given
// its size, as a writer racing the read would. It is a program of its own so that no other test
// meets this fstat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"

namespace {

// How many bytes the next fstat appends to the file it looks at, once; 0: none. Global because
// fstat is reached only through the C library's name.
std::atomic<std::size_t> growth_on_next_look{0};  // NOLINT: see above

void append(int fd, std::size_t bytes) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const std::string tail(bytes, 'b');
  const bool appended =
      writer >= 0 && ::write(writer, tail.data(), tail.size()) == static_cast<ssize_t>(bytes);
  if (writer >= 0) {
    ::close(writer);
  }
  if (!appended) {
    ::abort();  // the file did not grow, and the test would prove nothing
  }
}

}  // namespace

// The kernel's answer, then the armed growth.
extern "C" int fstat(int fd, struct stat* facts) noexcept {
  const long result = ::syscall(SYS_newfstatat, fd, "", facts, AT_EMPTY_PATH);
  if (result == 0) {
    if (const std::size_t growth = growth_on_next_look.exchange(0); growth > 0) {
      append(fd, growth);
    }
  }
  return static_cast<int>(result);
}

namespace {

// The text of the error a read throws, or "" with the size it read.
std::string outcome_of_read(const std::filesystem::path& file) {
  try {
    return "read " + std::to_string(platform::read_file(file).size()) + " bytes";
  } catch (const std::system_error& error) {
    return platform::os_error_text(error.code());
  }
}

// Grown from within the limit to one byte past it, and from exactly the limit to far past it.
TEST(Files, AFileThatGrowsPastTheLimitWhileItIsReadIsRefused) {
  const platform::TempDir directory = platform::TempDir::create();
  const std::filesystem::path file = directory.path() / "growing";
  const std::pair<std::size_t, std::size_t> sizes[] = {{platform::read_limit_bytes - 10, 11},
                                                       {platform::read_limit_bytes, 1U << 20U}};
  for (const auto& [at_the_look, growth] : sizes) {
    SCOPED_TRACE(std::to_string(at_the_look) + " bytes grown by " + std::to_string(growth));
    platform::write_file(file, std::string(at_the_look, 'a'));
    growth_on_next_look = growth;
    EXPECT_EQ(outcome_of_read(file), "File too large (os error 27)");
    EXPECT_EQ(growth_on_next_look, 0U) << "the read never looked at the file's size";
  }
  // Grown but still within the limit, the file is read whole, as it is at the end of the read.
  platform::write_file(file, std::string(10, 'a'));
  growth_on_next_look = 5;
  EXPECT_EQ(outcome_of_read(file), "read 15 bytes");
}

}  // namespace
