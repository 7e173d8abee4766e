// The temporary directory: where it is made, what its name looks like, and that its tree goes
// with its last owner.
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "scoped_variable.hpp"

namespace {

namespace fs = std::filesystem;

// Fills a directory with a nested file and a nested directory.
void populate(const fs::path& directory) {
  fs::create_directories(directory / "a" / "b");
  std::ofstream(directory / "a" / "b" / "file.txt") << "content";
}

TEST(TempDir, IsFreshEmptyAbsoluteAndNamedDotTmpAndSixAlphanumerics) {
  const ScopedVariable tmpdir("TMPDIR", std::nullopt);
  const platform::TempDir first = platform::TempDir::create();
  const platform::TempDir second = platform::TempDir::create();
  EXPECT_NE(first.path(), second.path());
  for (const platform::TempDir* dir : {&first, &second}) {
    EXPECT_TRUE(dir->path().is_absolute());
    EXPECT_EQ(dir->path().parent_path(), "/tmp");
    EXPECT_TRUE(fs::is_directory(dir->path()));
    EXPECT_TRUE(fs::is_empty(dir->path()));
    const std::string name = dir->path().filename().string();
    ASSERT_EQ(name.size(), 10U) << name;
    EXPECT_EQ(name.substr(0, 4), ".tmp");
    EXPECT_TRUE(std::all_of(name.begin() + 4, name.end(), [](unsigned char c) {
      return std::isalnum(c) != 0;
    })) << name;
  }
}

TEST(TempDir, HonoursTmpdirAndMakesARelativeOneAbsolute) {
  const platform::TempDir root = platform::TempDir::create();
  fs::create_directory(root.path() / "rel");
  {
    const ScopedVariable tmpdir("TMPDIR", root.path().string());
    EXPECT_EQ(platform::TempDir::create().path().parent_path(), root.path());
  }
  const fs::path cwd = fs::current_path();
  fs::current_path(root.path());
  const ScopedVariable tmpdir("TMPDIR", "rel");
  const platform::TempDir relative = platform::TempDir::create();
  fs::current_path(cwd);
  EXPECT_EQ(relative.path().parent_path(), root.path() / "rel");
}

TEST(TempDir, EmptyTmpdirMeansTmp) {
  const ScopedVariable tmpdir("TMPDIR", "");
  EXPECT_EQ(platform::TempDir::create().path().parent_path(), "/tmp");
}

TEST(TempDir, ThrowsTheErrnoWhenTheRootIsMissing) {
  const ScopedVariable tmpdir("TMPDIR", "/nonexistent-platform-test-root");
  try {
    platform::TempDir::create();
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
}

TEST(TempDir, DestructionRemovesTheWholeTree) {
  fs::path path;
  {
    const platform::TempDir dir = platform::TempDir::create();
    path = dir.path();
    populate(path);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, TheTreeGoesWithItsLastOwnerNotWithAMovedFromObject) {
  fs::path path;
  std::optional<platform::TempDir> owner;
  {
    platform::TempDir original = platform::TempDir::create();
    path = original.path();
    populate(path);
    owner.emplace(std::move(original));
  }
  EXPECT_TRUE(fs::exists(path / "a" / "b" / "file.txt"));
  EXPECT_EQ(owner->path(), path);
  owner.reset();
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, MoveAssignmentRemovesTheTreeItReplaces) {
  platform::TempDir target = platform::TempDir::create();
  const fs::path replaced = target.path();
  populate(replaced);
  platform::TempDir source = platform::TempDir::create();
  const fs::path kept = source.path();
  target = std::move(source);
  EXPECT_FALSE(fs::exists(replaced));
  EXPECT_EQ(target.path(), kept);
  EXPECT_TRUE(fs::is_directory(kept));
}

TEST(TempDir, TheEndOfTheProgramCanRemoveEveryLiveTreeButNotAKeptOne) {
  platform::TempDir live = platform::TempDir::create();
  populate(live.path());
  platform::TempDir kept_owner = platform::TempDir::create();
  const fs::path kept = kept_owner.keep();
  const fs::path gone = platform::TempDir::create().path();

  platform::remove_live_temp_dirs();
  EXPECT_FALSE(fs::exists(live.path()));
  EXPECT_TRUE(fs::is_directory(kept));
  EXPECT_FALSE(fs::exists(gone));
  // The owner's own removal afterwards finds nothing of its own to delete, not even a new
  // directory that took the same name.
  const fs::path reused = live.path();
  fs::create_directory(reused);
  EXPECT_FALSE(live.remove());
  EXPECT_TRUE(fs::is_directory(reused));
  fs::remove(reused);
  fs::remove(kept);
}

// An owner deleting its own tree when the end of the program comes: the end must not return
// (and so let the process end) half-way through that deletion. Whether the owner's deletion has
// begun is seen from the entries that are gone; a deletion that ends before the end of the
// program looks makes the check weaker, never wrong.
TEST(TempDir, TheEndOfTheProgramWaitsForAnOwnerDeletingItsOwnTree) {
  // Enough entries that the deletion is seen under way, few enough that it ends well inside the
  // end's 5 s wait on two cores shared with busy loops (10 000 took longer there).
  constexpr int entries = 2000;
  platform::TempDir owner = platform::TempDir::create();
  const fs::path tree = owner.path();
  for (int i = 0; i < entries; ++i) {
    std::ofstream(tree / std::to_string(i)) << i;
  }
  std::thread deleting([&owner] { owner.remove(); });
  const auto left = [&tree] {
    std::error_code error;
    const auto listing = fs::directory_iterator(tree, error);
    return error ? 0 : std::distance(fs::begin(listing), fs::end(listing));
  };
  while (left() == entries) {
    std::this_thread::yield();
  }
  platform::remove_live_temp_dirs();
  EXPECT_FALSE(fs::exists(tree));
  deleting.join();
}

}  // namespace
