// A stand-in for the two platform functions the harness calls, used by the harness's own tests
// until the platform library provides them: the error text in its documented form, and the
// killing of every process group led by a direct child of this process.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace platform {

std::string os_error_text(std::error_code error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

namespace {

// The parent and the process group of a process, read from /proc/PID/stat.
struct ParentAndGroup {
  pid_t parent = 0;  // the parent's process id
  pid_t group = 0;   // the process group id
};

ParentAndGroup parent_and_group(const std::filesystem::path& process_directory) {
  std::ifstream stat(process_directory / "stat");
  std::string line;
  std::getline(stat, line);
  const auto command_end = line.rfind(')');
  if (command_end == std::string::npos) {
    return {};
  }
  std::istringstream fields(line.substr(command_end + 1));
  char state = 0;
  ParentAndGroup read;
  fields >> state >> read.parent >> read.group;
  return read;
}

}  // namespace

void kill_child_process_groups() noexcept {
  try {
    const pid_t self = getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const pid_t pid = std::stoi(name);
      const ParentAndGroup read = parent_and_group(entry.path());
      if (read.parent == self && read.group == pid) {
        kill(-pid, SIGKILL);
      }
    }
  } catch (...) {
    // A process that vanished mid-scan changes nothing: the next call scans again.
  }
}

}  // namespace platform
