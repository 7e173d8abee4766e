// A program that crashes on purpose with a tool running: it installs the crash handlers (and
// nothing else of the program's start), labels two pieces of work, starts a shell that leaves a
// background grandchild, writes the file named by argv[1] and waits, and once that file is there
// raises the signal named by argv[2] (SIGABRT or SIGSEGV). With SIGKILL the tool is the shell
// alone, which execs a sleep: only its run's parent-death signal can end it.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  const std::filesystem::path report = argv[1];
  const std::string_view name = argv[2];
  const int signal = name == "SIGSEGV" ? SIGSEGV : name == "SIGKILL" ? SIGKILL : SIGABRT;
  const char* const script = signal == SIGKILL
                                 ? ": > \"$0.part\"; mv \"$0.part\" \"$0\"; exec sleep 300"
                                 : "sleep 300 & : > \"$0.part\"; mv \"$0.part\" \"$0\"; wait";
  platform::install_crash_handlers();
  const platform::AlternateSignalStack stack;
  const platform::CrashLabel first("first");
  const platform::CrashLabel second("second");
  platform::RunningChild tool =
      platform::Command("/bin/sh").args({"-c", script, report.string()}).start();
  while (!std::filesystem::exists(report)) {
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
  }
  std::raise(signal);
  tool.kill();
  return 1;
}
