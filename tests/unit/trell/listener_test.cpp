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

// A live session does not end on a report: each undelivered message is reported once, at the
// first scan that finds it, and later scans report only newer ones. A second scan comes at the
// 1 s pulse, where the 1 s timeout then ends the session.
TEST(Listener, ALiveSessionReportsEachMessageOnceAndGoesOn) {
  testing::Sandbox sandbox;
  testing::write_file(sandbox.drop("a", "commune"), "dropped");
  const auto paths = sandbox.paths("a");
  Spool spool = Spool::open(paths.spool_db, true);
  ASSERT_TRUE(spool.add_event("earlier", "waiting"));
  Wakeup wakeup(paths.drop_dir);
  ListenerSettings settings;
  settings.pulse = std::chrono::seconds(1);
  settings.timeout = std::chrono::seconds(1);
  settings.end_on_pending = false;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_listener(paths, spool, settings, wakeup, out, err), 3);
  const std::string said = out.str();
  EXPECT_EQ(testing::occurrences(said, "PULSE_TRIGGER: 2 undelivered message(s)"), 1U) << said;
  EXPECT_EQ(testing::occurrences(said, "PULSE_TRIGGER"), 1U) << said;
  EXPECT_EQ(testing::occurrences(said, "waiting\n"), 1U) << said;
  EXPECT_EQ(testing::occurrences(said, ">dropped</trell_event>"), 1U) << said;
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
