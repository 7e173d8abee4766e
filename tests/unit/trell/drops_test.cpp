// Claiming drops: a claim that is not committed goes back, a claim left by a killed run is
// finished by the next run exactly once, and drops that must not be consumed stay untouched.
#include "drops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <sstream>
#include <thread>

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

// A delivery that failed after it may have written its destination keeps the claim, so that the
// next run finishes it under the same key instead of taking the drop again as a new one.
TEST(Claim, InDoubtStaysAClaimAndIsTakenAgainUnderItsKey) {
  testing::Sandbox sandbox;
  write_file(sandbox.drop("a", "commune"), "maybe written");
  const auto dir = DropDir::open(sandbox.drop_dir());
  std::ostringstream warnings;
  std::string key;
  {
    auto claims = claim_all(*dir, warnings);
    ASSERT_EQ(claims.size(), 1U);
    key = claims[0].drop().key;
    claims[0].mark_in_doubt();
  }
  EXPECT_EQ(names_in(sandbox.drop_dir()), std::vector<std::string>{key});
  const auto again = claim_all(*dir, warnings);
  ASSERT_EQ(again.size(), 1U);
  EXPECT_EQ(again[0].drop().key, key);
  EXPECT_EQ(again[0].drop().body, "maybe written");
}

// Runs a delivery into the spool in a child that dies (without any cleanup) right after the
// claim or right after the commit.
void deliver_and_die(const testing::Sandbox& sandbox, bool after_commit) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto dir = DropDir::open(sandbox.drop_dir());
    std::ostringstream warnings;
    auto claims = claim_all(*dir, warnings);
    if (after_commit) {
      Spool spool = Spool::open(sandbox.paths("a").spool_db, true);
      for (auto& claim : claims) {
        spool.add_event(claim.drop().key, claim.drop().body);
      }
    }
    ::_exit(claims.size() == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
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

TEST(Claim, RefusedDropsStayWhereTheyAre) {
  const struct {
    const char* what;
    void (*make)(const testing::Sandbox&);
    const char* warning;
  } cases[] = {
      {"symlink to a private file",
       [](const testing::Sandbox& s) {
         write_file(s.home() / "secret", "private");
         std::filesystem::create_symlink(s.home() / "secret", s.drop("a", "commune"));
       },
       "symbolic link"},
      {"directory",
       [](const testing::Sandbox& s) { std::filesystem::create_directory(s.drop("a", "commune")); },
       "not a regular file"},
      {"larger than 1 MiB",
       [](const testing::Sandbox& s) {
         write_file(s.drop("a", "signoff"), std::string(max_drop_bytes + 1, 'x'));
       },
       "larger than"},
      {"not UTF-8", [](const testing::Sandbox& s) { write_file(s.drop("a", "commune"), "\xff"); },
       "not valid UTF-8"},
      {"another kind", [](const testing::Sandbox& s) { write_file(s.drop("a", "rogue"), "x"); },
       nullptr},
      {"another agent's drop",
       [](const testing::Sandbox& s) { write_file(s.drop("b", "commune"), "x"); }, nullptr},
  };
  for (const auto& c : cases) {
    testing::Sandbox sandbox;
    c.make(sandbox);
    const auto before = names_in(sandbox.drop_dir());
    const auto dir = DropDir::open(sandbox.drop_dir());
    std::ostringstream warnings;
    EXPECT_TRUE(claim_all(*dir, warnings).empty()) << c.what;
    EXPECT_EQ(names_in(sandbox.drop_dir()), before) << c.what;
    if (c.warning != nullptr) {
      EXPECT_NE(warnings.str().find(c.warning), std::string::npos) << c.what << warnings.str();
      EXPECT_EQ(warnings.str().find("private"), std::string::npos) << c.what;
    }
  }
}

TEST(Claim, LeavesADropWhoseWriterKeepsItOpenAndTakesItOnceClosed) {
  testing::Sandbox sandbox;
  const int writer = ::open(sandbox.drop("a", "commune").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "half", 4), 4);
  const auto dir = DropDir::open(sandbox.drop_dir());
  std::ostringstream warnings;
  EXPECT_TRUE(claim_all(*dir, warnings).empty());
  EXPECT_TRUE(std::filesystem::exists(sandbox.drop("a", "commune")));
  EXPECT_NE(warnings.str().find("still open for writing"), std::string::npos) << warnings.str();
  ASSERT_EQ(::write(writer, " and whole", 10), 10);
  ::close(writer);
  auto claims = claim_all(*dir, warnings);
  ASSERT_EQ(claims.size(), 1U);
  EXPECT_EQ(claims[0].drop().body, "half and whole");
}

// A descriptor that lingers only for a moment (as in a process that is just being started) does
// not make a finished drop wait for a later run.
TEST(Claim, TakesADropWhoseWriterClosesItWithinTheWait) {
  testing::Sandbox sandbox;
  const int writer = ::open(sandbox.drop("a", "commune").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "whole", 5), 5);
  std::thread closer([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(writer);
  });
  const auto dir = DropDir::open(sandbox.drop_dir());
  std::ostringstream warnings;
  auto claims = claim_all(*dir, warnings);
  closer.join();
  ASSERT_EQ(claims.size(), 1U);
  EXPECT_EQ(claims[0].drop().body, "whole");
  EXPECT_EQ(warnings.str(), "");
}

}  // namespace
}  // namespace trell
