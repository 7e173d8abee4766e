// Claiming drops: a claim that is not committed goes back, a claim left by a killed run is
// finished by the next run exactly once, and drops that must not be consumed stay untouched.
#include "drops.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "sandbox.hpp"
#include "spool.hpp"

namespace trell {
namespace {

using testing::names_in;
using testing::read_file;
using testing::write_file;

constexpr std::array both_kinds{DropKind::commune, DropKind::signoff};

std::vector<Claim> claim_all(const DropDir& dir, std::ostream& warnings) {
  return claim_drops(dir, "a", both_kinds, Destination::spool, warnings);
}

TEST(Claim, GoesBackUnderTheDropNameUnlessCommitted) {
  testing::Sandbox sandbox;
  write_file(sandbox.drop("a", "commune"), "hello");
  const auto dir = DropDir::open(sandbox.drop_dir());
  std::ostringstream warnings;
  {
    auto claims = claim_all(*dir, warnings);
    ASSERT_EQ(claims.size(), 1U);
    EXPECT_EQ(claims[0].drop().body, "hello");
    EXPECT_EQ(claims[0].drop().file_name, "a-commune.md");
    EXPECT_FALSE(std::filesystem::exists(sandbox.drop("a", "commune")));
  }
  EXPECT_EQ(read_file(sandbox.drop("a", "commune")), "hello");
  {
    auto claims = claim_all(*dir, warnings);
    ASSERT_EQ(claims.size(), 1U);
    claims[0].mark_committed();
    claims[0].finish();
  }
  EXPECT_TRUE(names_in(sandbox.drop_dir()).empty());
  EXPECT_EQ(warnings.str(), "");
}

// Claims the one drop in `dir` and leaves it as a run does that fails once it may have written it
// to its destination; gives the claim's key.
std::string leave_in_doubt(const DropDir& dir) {
  std::ostringstream warnings;
  auto claims = claim_all(dir, warnings);
  EXPECT_EQ(claims.size(), 1U);
  claims.at(0).mark_in_doubt();
  return claims.at(0).drop().key;
}

// A delivery that failed after it may have written its destination keeps the claim, so that the
// next run finishes it under the same key instead of taking the drop again as a new one.
TEST(Claim, InDoubtStaysAClaimAndIsTakenAgainUnderItsKey) {
  testing::Sandbox sandbox;
  write_file(sandbox.drop("a", "commune"), "maybe written");
  const auto dir = DropDir::open(sandbox.drop_dir());
  std::ostringstream warnings;
  const std::string key = leave_in_doubt(*dir);
  EXPECT_EQ(names_in(sandbox.drop_dir()), std::vector<std::string>{key});
  // A run that takes the claim over and fails before it writes anything still cannot give it
  // back: the run that left it may have delivered it.
  for (int run = 0; run < 2; ++run) {
    const auto again = claim_all(*dir, warnings);
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(again[0].drop().key, key);
    EXPECT_EQ(again[0].drop().body, "maybe written");
  }
  EXPECT_EQ(names_in(sandbox.drop_dir()), std::vector<std::string>{key});
}

// A claim an earlier run left that can no longer be taken is left under its claim name, never
// given back under the drop's: the earlier run may have delivered it.
TEST(Claim, LeftByAnEarlierRunIsNotGivenBackWhenItCannotBeTaken) {
  const struct {
    const char* what;
    void (*spoil)(const std::filesystem::path& claim);
    const char* reason;  // what the warning says of it
  } cases[] = {
      {"not UTF-8 any more", [](const std::filesystem::path& claim) { write_file(claim, "\xff"); },
       "it is not valid UTF-8"},
      {"over 1 MiB now",
       [](const std::filesystem::path& claim) {
         write_file(claim, std::string(1024UL * 1024 + 1, 'x'));
       },
       "it is larger than 1048576 bytes"},
      {"a symbolic link now",
       [](const std::filesystem::path& claim) {
         std::filesystem::remove(claim);
         std::filesystem::create_symlink("/dev/null", claim);
       },
       "it is a symbolic link; a drop must be a regular file"},
  };
  for (const auto& c : cases) {
    testing::Sandbox sandbox;
    write_file(sandbox.drop("a", "commune"), "maybe delivered");
    const auto dir = DropDir::open(sandbox.drop_dir());
    const std::string key = leave_in_doubt(*dir);
    std::ostringstream warnings;
    c.spoil(sandbox.drop_dir() / key);
    EXPECT_TRUE(claim_all(*dir, warnings).empty()) << c.what;
    EXPECT_EQ(names_in(sandbox.drop_dir()), std::vector<std::string>{key}) << c.what;
    EXPECT_EQ(warnings.str(),
              "trell: cannot take over the claim " + (sandbox.drop_dir() / key).string() +
                  " that an earlier run left: " + c.reason + "; it is left as it is\n")
        << c.what;
  }
}

// Runs a delivery into the spool that dies (without any cleanup) right after the claim or right
// after the commit.
void deliver_and_die(const testing::Sandbox& sandbox, bool after_commit) {
  platform::Command command(TRELL_CLAIM_AND_DIE);
  command.arg(sandbox.drop_dir().string()).arg(sandbox.paths("a").spool_db.string());
  if (after_commit) {
    command.arg("commit");
  }
  const platform::CapturedRun run = std::move(command).time_limit(std::chrono::seconds(10)).run();
  ASSERT_EQ(run.exit_code, 0) << run.standard_error;
}

TEST(Claim, LeftByAKilledRunIsFinishedOnceByTheNextRun) {
  for (bool after_commit : {false, true}) {
    testing::Sandbox sandbox;
    write_file(sandbox.drop("a", "commune"), "one");
    write_file(sandbox.drop("a", "signoff"), "two");
    deliver_and_die(sandbox, after_commit);
    EXPECT_EQ(names_in(sandbox.drop_dir()).size(), 2U);
    EXPECT_FALSE(std::filesystem::exists(sandbox.drop("a", "commune")));

    const auto dir = DropDir::open(sandbox.drop_dir());
    std::ostringstream warnings;
    auto claims = claim_drops(*dir, "a", both_kinds, Destination::context, warnings);
    EXPECT_TRUE(claims.empty()) << "a spool claim was taken for the context";

    Spool spool = Spool::open(sandbox.paths("a").spool_db, true);
    claims = claim_all(*dir, warnings);
    ASSERT_EQ(claims.size(), 2U);
    EXPECT_EQ(claims[0].drop().body, "one");
    EXPECT_EQ(claims[1].drop().body, "two");
    for (auto& claim : claims) {
      EXPECT_EQ(spool.add_event(claim.drop().key, claim.drop().body), !after_commit);
      claim.mark_committed();
      claim.finish();
    }
    EXPECT_EQ(spool.undelivered_after(0).size(), 2U);
    EXPECT_TRUE(names_in(sandbox.drop_dir()).empty());
  }
}

TEST(Claim, IdenticalDropsOneAfterTheOtherAreTwoDrops) {
  testing::Sandbox sandbox;
  Spool spool = Spool::open(sandbox.paths("a").spool_db, true);
  const auto dir = DropDir::open(sandbox.drop_dir());
  std::ostringstream warnings;
  for (int time = 0; time < 2; ++time) {
    write_file(sandbox.drop("a", "commune"), "same words");
    auto claims = claim_all(*dir, warnings);
    ASSERT_EQ(claims.size(), 1U);
    EXPECT_TRUE(spool.add_event(claims[0].drop().key, claims[0].drop().body)) << time;
    claims[0].mark_committed();
    claims[0].finish();
  }
  EXPECT_EQ(spool.undelivered_after(0).size(), 2U);
}

// The warning a refused drop of agent "a" gets.
std::string refusal(const testing::Sandbox& sandbox, const std::string& kind,
                    const std::string& reason) {
  return "trell: refusing drop " + sandbox.drop("a", kind).string() + ": " + reason +
         "; it is left in place\n";
}

TEST(Claim, RefusedDropsStayWhereTheyAre) {
  const struct {
    const char* what;
    void (*make)(const testing::Sandbox&);
    const char* kind;    // the kind whose refusal is reported, or null for no report
    const char* reason;  // the reason the report gives
  } cases[] = {
      {"symlink to a private file",
       [](const testing::Sandbox& s) {
         write_file(s.home() / "secret", "private");
         std::filesystem::create_symlink(s.home() / "secret", s.drop("a", "commune"));
       },
       "commune", "it is a symbolic link; a drop must be a regular file"},
      {"directory",
       [](const testing::Sandbox& s) { std::filesystem::create_directory(s.drop("a", "commune")); },
       "commune", "it is not a regular file"},
      {"one byte over 1 MiB",
       [](const testing::Sandbox& s) {
         write_file(s.drop("a", "signoff"), std::string(1024UL * 1024 + 1, 'x'));
       },
       "signoff", "it is larger than 1048576 bytes"},
      {"not UTF-8", [](const testing::Sandbox& s) { write_file(s.drop("a", "commune"), "\xff"); },
       "commune", "it is not valid UTF-8"},
      {"an overlong form of U+FFFF",
       [](const testing::Sandbox& s) {
         write_file(s.drop("a", "signoff"), "bye \xf0\x8f\xbf\xbf");
       },
       "signoff", "it is not valid UTF-8"},
      {"another kind", [](const testing::Sandbox& s) { write_file(s.drop("a", "rogue"), "x"); },
       nullptr, nullptr},
      {"another agent's drop",
       [](const testing::Sandbox& s) { write_file(s.drop("b", "commune"), "x"); }, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    testing::Sandbox sandbox;
    c.make(sandbox);
    const auto before = names_in(sandbox.drop_dir());
    const auto dir = DropDir::open(sandbox.drop_dir());
    std::ostringstream warnings;
    EXPECT_TRUE(claim_all(*dir, warnings).empty()) << c.what;
    EXPECT_EQ(names_in(sandbox.drop_dir()), before) << c.what;
    EXPECT_EQ(warnings.str(), c.kind == nullptr ? "" : refusal(sandbox, c.kind, c.reason))
        << c.what;
  }
}

TEST(Claim, TakesADropOfExactly1MiB) {
  testing::Sandbox sandbox;
  const std::string body(1024UL * 1024, 'x');
  write_file(sandbox.drop("a", "commune"), body);
  const auto dir = DropDir::open(sandbox.drop_dir());
  std::ostringstream warnings;
  const auto claims = claim_all(*dir, warnings);
  ASSERT_EQ(claims.size(), 1U);
  EXPECT_EQ(claims[0].drop().body, body);
  EXPECT_EQ(warnings.str(), "");
}

using Clock = std::chrono::steady_clock;

// A drop whose writer keeps it open is waited for 2 s, then left with a warning; once closed it
// is taken.
TEST(Claim, LeavesADropWhoseWriterKeepsItOpenPast2sAndTakesItOnceClosed) {
  testing::Sandbox sandbox;
  std::ofstream writer(sandbox.drop("a", "commune"), std::ios::binary);
  ASSERT_TRUE(writer << "half" << std::flush);
  const auto dir = DropDir::open(sandbox.drop_dir());
  std::ostringstream warnings;
  const auto started = Clock::now();
  EXPECT_TRUE(claim_all(*dir, warnings).empty());
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  EXPECT_TRUE(std::filesystem::exists(sandbox.drop("a", "commune")));
  EXPECT_EQ(warnings.str(),
            refusal(sandbox, "commune",
                    "it is still open for writing; it is taken once its writer has closed it"));
  ASSERT_TRUE(writer << " and whole" << std::flush);
  writer.close();
  auto claims = claim_all(*dir, warnings);
  ASSERT_EQ(claims.size(), 1U);
  EXPECT_EQ(claims[0].drop().body, "half and whole");
}

// A descriptor that lingers for less than the 2 s wait (as in a process that is just being
// started) does not make a finished drop wait for a later run; it is taken as soon as it closes.
TEST(Claim, TakesADropWhoseWriterClosesItWithinThe2sWait) {
  testing::Sandbox sandbox;
  std::ofstream writer(sandbox.drop("a", "commune"), std::ios::binary);
  ASSERT_TRUE(writer << "whole" << std::flush);
  std::thread closer([&writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    writer.close();
  });
  const auto dir = DropDir::open(sandbox.drop_dir());
  std::ostringstream warnings;
  const auto started = Clock::now();
  auto claims = claim_all(*dir, warnings);
  const auto waited = Clock::now() - started;
  closer.join();
  ASSERT_EQ(claims.size(), 1U);
  EXPECT_EQ(claims[0].drop().body, "whole");
  EXPECT_EQ(warnings.str(), "");
  EXPECT_LT(waited, std::chrono::milliseconds(1900));
}

}  // namespace
}  // namespace trell
