// What a waiting listener wakes up for: SIGINT or SIGTERM (through a signalfd, with the two
// signals blocked for as long as the object lives), a change in the drop directory (through
// inotify, when the directory exists), or the time it waits until.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "files.hpp"

namespace trell {

enum class WakeReason {
  signal,    // SIGINT or SIGTERM arrived; signal() tells which
  drop_dir,  // something was written or moved into the drop directory
  deadline,  // the time waited for has come
};

class Wakeup {
 public:
  explicit Wakeup(const std::filesystem::path& drop_dir);
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup();

  // Waits until `deadline` at the latest.
  WakeReason wait_until(std::chrono::steady_clock::time_point deadline);

  // The signal that ended the last wait with signal.
  int signal() const noexcept { return signal_; }

 private:
  sigset_t previous_mask_{};  // the mask to restore when the object goes
  UniqueFd signals_;          // the signalfd for SIGINT and SIGTERM
  UniqueFd changes_;          // the inotify descriptor, watching the drop directory if it exists
  int signal_ = 0;            // the signal last received
};

}  // namespace trell
