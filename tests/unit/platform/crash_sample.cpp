// A program that crashes on purpose with a tool running: it installs the crash handlers (and
// nothing else of the program's start), labels two pieces of work, starts a shell that writes its
// id and its background grandchild's to the file named by argv[1] and waits, and once that file
// is there raises the signal named by argv[2] (SIGABRT or SIGSEGV).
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
  const int signal = std::string_view(argv[2]) == "SIGSEGV" ? SIGSEGV : SIGABRT;
  platform::install_crash_handlers();
  const platform::AlternateSignalStack stack;
  const platform::CrashLabel first("first");
  const platform::CrashLabel second("second");
  platform::RunningChild tool =
      platform::Command("/bin/sh")
          .args(
              {"-c",
               "echo $$ > \"$0.part\"; sleep 300 & echo $! >> \"$0.part\"; mv \"$0.part\" \"$0\"; "
               "wait",
               report.string()})
          .start();
  while (!std::filesystem::exists(report)) {
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
  }
  std::raise(signal);
  tool.kill();
  return 1;
}
