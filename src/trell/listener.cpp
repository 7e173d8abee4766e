// Implements the scan, report and wait cycle of a listener.
#include "listener.hpp"

#include <ostream>

#include "delivery.hpp"
#include "exit_status.hpp"

namespace trell {
namespace {

// Each pass moves drops into the spool, reads back what is undelivered, and only then sleeps until
// a wakeup, the next pulse or the deadline. A signoff ends the loop before that pass reports
// anything. Nothing here marks messages delivered, so last_reported alone keeps a live session
// from repeating them.
void report(std::ostream& out, const AgentPaths& paths, const std::vector<SpoolMessage>& messages) {
  out << "PULSE_TRIGGER: " << messages.size() << " undelivered message(s) in spool "
      << paths.agent_id << "-psyche\n";
  for (const auto& message : messages) {
    out << message.body << '\n';
  }
  out << std::flush;
}

}  // namespace

int run_listener(const AgentPaths& paths, Spool& spool, const ListenerSettings& settings,
                 Wakeup& wakeup, std::ostream& out, std::ostream& err) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      settings.timeout ? Clock::now() + *settings.timeout : Clock::time_point::max();
  std::int64_t last_reported = 0;
  for (;;) {
    if (deliver_to_spool(paths, spool, err)) {
      err << "signoff dropped: " << paths.agent_id << " signed off; listener ends" << std::endl;
      return exit_ok;
    }
    const auto messages = spool.undelivered_after(last_reported);
    if (!messages.empty()) {
      report(out, paths, messages);
      if (settings.end_on_pending) {
        return exit_ok;
      }
      last_reported = messages.back().id;
    }
    const auto now = Clock::now();
    // Comes after the scan, so a message that arrives just before the deadline is still reported.
    // Without a timeout the deadline is never reached, so `settings.timeout` is set below.
    if (now >= deadline) {
      err << "trell: listener timed out: nothing to report within --timeout "
          << settings.timeout->count() << " s" << std::endl;
      return exit_timed_out;
    }
    // With a pulse of 5 s and 3 s left, it wakes at the deadline.
    const auto next_scan = deadline - now > settings.pulse ? now + settings.pulse : deadline;
    if (wakeup.wait_until(next_scan) == WakeReason::signal) {
      return exit_signal_base + wakeup.signal();
    }
  }
}

}  // namespace trell
