// The listener loop shared by `poll ID listen` and a live session: it turns the agent's drops
// into spool events at start, whenever the drop directory changes and at every pulse. A fresh
// signoff ends it ("signoff dropped", exit 0). Undelivered messages are reported on standard
// output: a poll listener then ends (the pulse trigger), a live session reports each message
// once and goes on.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>

#include "paths.hpp"
#include "spool.hpp"
#include "wakeup.hpp"

namespace trell {

struct ListenerSettings {
  std::chrono::seconds pulse{5};                // the longest wait between two scans
  std::optional<std::chrono::seconds> timeout;  // end with exit_timed_out after this; none: never
  bool end_on_pending = true;                   // end as soon as undelivered messages are reported
};

// Runs the loop until it ends, waiting on `wakeup`; gives the exit status. The caller makes the
// Wakeup before it says that the listener runs, so that SIGINT or SIGTERM from then on always
// ends the loop with its status rather than end the process unannounced.
int run_listener(const AgentPaths& paths, Spool& spool, const ListenerSettings& settings,
                 Wakeup& wakeup, std::ostream& out, std::ostream& err);

}  // namespace trell
