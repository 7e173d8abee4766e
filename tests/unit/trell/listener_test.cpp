// The listener loop: what it reports on standard output before it ends with 0, and the statuses
// SIGINT and SIGTERM end it with.
#include "listener.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "sandbox.hpp"

namespace trell {
namespace {

TEST(Listener, ReportsTheUndeliveredMessagesAndEnds) {
  testing::Sandbox sandbox;
  testing::write_file(sandbox.drop("a", "commune"), "hello");
  const auto paths = sandbox.paths("a");
  Spool spool = Spool::open(paths.spool_db, true);
  Wakeup wakeup(paths.drop_dir);
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_listener(paths, spool, ListenerSettings{}, wakeup, out, err), 0);
  const std::string head =
      "PULSE_TRIGGER: 1 undelivered message(s) in spool a-psyche\n"
      "<trell_event type=\"file_drop\" kind=\"commune\" agent=\"a\" file=\"a-commune.md\" "
      "written=\"";
  EXPECT_EQ(out.str().substr(0, head.size()), head);
  EXPECT_TRUE(out.str().ends_with("Z\">hello</trell_event>\n")) << out.str();
  EXPECT_EQ(err.str(), "");
}

// The Wakeup blocks both signals, so a signal raised before the loop waits in its signalfd and
// ends the first wait.
TEST(Listener, EndsOnSigintWith130AndOnSigtermWith143) {
  for (const auto& [signal_number, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    testing::Sandbox sandbox;
    const auto paths = sandbox.paths("a");
    Spool spool = Spool::open(paths.spool_db, true);
    Wakeup wakeup(paths.drop_dir);
    ASSERT_EQ(std::raise(signal_number), 0);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_listener(paths, spool, ListenerSettings{}, wakeup, out, err), status);
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace trell
