// The runner's namespace peer keeps the guarantee it is measured for: the child's status comes
// back, nothing the child left behind outlives the run, even holding the pipes, and a child that
// cannot start is an error with the kernel's errno, never a status.
#include "peers.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/files.hpp"
#include "platform/temp_dir.hpp"

namespace {

// Whether a process whose command line holds marker is running anywhere on the machine.
bool any_process_runs(const std::string& marker) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream command_line(entry.path() / "cmdline");
    const std::string words((std::istreambuf_iterator<char>(command_line)), {});
    if (words.find(marker) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Whether the kernel refuses this process a PID namespace, which leaves no peer to check.
bool namespaces_refused() {
  try {
    bench::run_in_own_namespace("/bin/true");
  } catch (const std::system_error& error) {
    if (error.code().value() == EPERM) {
      return true;
    }
    throw;
  }
  return false;
}

TEST(NamespacePeer, EndsWhatTheChildLeftHoldingThePipesAndGivesItsStatus) {
  if (namespaces_refused()) {
    GTEST_SKIP() << "no PID namespaces here";
  }
  const platform::TempDir directory = platform::TempDir::create();
  const std::filesystem::path script = directory.path() / "leave-a-sleeper";
  // The sleeper's argument names it; the run only returns once it no longer holds the pipes.
  const std::string marker = "4099.123";
  platform::write_file(script, "#!/bin/sh\nsleep " + marker + " &\necho started\nexit 3\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const int status = bench::run_in_own_namespace(script.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_FALSE(any_process_runs(marker));
}

TEST(NamespacePeer, AChildThatCannotStartIsTheKernelsError) {
  if (namespaces_refused()) {
    GTEST_SKIP() << "no PID namespaces here";
  }
  try {
    bench::run_in_own_namespace("/nonexistent/program");
    FAIL() << "a missing program started";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
}

}  // namespace
