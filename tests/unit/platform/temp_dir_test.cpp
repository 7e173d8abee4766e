// The temporary directory: where it is made, what its name looks like, that its tree goes with
// its last owner, and that the deletion copes with the trees a hostile tool leaves without ever
// reaching outside them.
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/os_error.hpp"
#include "platform/process.hpp"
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

// ---- Trees a tool may leave ----

// Every entry under a directory with its type, permissions and, for a file, its content: what
// must be the same after a tree beside it is deleted.
std::map<std::string, std::string> snapshot(const fs::path& directory) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const fs::file_status status = it->symlink_status();
    std::string facts = std::to_string(static_cast<int>(status.type())) + " " +
                        std::to_string(static_cast<unsigned>(status.permissions()));
    if (status.type() == fs::file_type::regular) {
      std::ifstream in(it->path());
      facts += " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    entries[it->path().lexically_relative(directory).string()] = facts;
  }
  return entries;
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path) << text;
}

// Go's module cache: files 0444 in directories 0555, the tree's own top too; beside it a
// directory its owner may not even read and one it may only search.
void read_only_tree(const fs::path& tree, const fs::path& /*outside*/) {
  const fs::path module = tree / "pkg" / "mod" / "example.com" / "module@v1.0.0";
  fs::create_directories(module / "inner");
  write_text(module / "go.mod", "module example.com/module\n");
  write_text(module / "inner" / "inner.go", "package inner\n");
  for (const char* name : {"unreadable", "search_only"}) {
    fs::create_directories(tree / name / "below");
    write_text(tree / name / "below" / "file", name);
  }
  for (fs::recursive_directory_iterator it(tree), end; it != end; ++it) {
    fs::permissions(it->path(), it->is_directory() ? fs::perms(0555) : fs::perms(0444));
  }
  fs::permissions(tree / "unreadable", fs::perms::none);
  fs::permissions(tree / "search_only", fs::perms(0111));
  fs::permissions(tree, fs::perms(0555));
}

// A chain of directories made one level at a time (no path to its bottom fits in one call).
void chain(const fs::path& top, int depth) {
  const fs::path started = fs::current_path();
  fs::create_directories(top);
  fs::current_path(top);
  for (int level = 0; level < depth; ++level) {
    fs::create_directory("d");
    fs::current_path("d");
  }
  write_text("bottom", "bottom");
  fs::current_path(started);
}

void deep_chain(const fs::path& tree, const fs::path& /*outside*/) {
  chain(tree / "deep", 1500);
}

// Past the walk's open directories, directories that branch: a level it must list again after
// each branch, with a file beside each branch, and read-only directories among them.
void deep_branches(const fs::path& tree, const fs::path& /*outside*/) {
  chain(tree / "trunk", 100);
  fs::path fork = tree / "trunk";
  for (int level = 0; level < 80; ++level) {
    fork /= "d";
  }
  for (const char* branch : {"a", "b", "c", "e"}) {
    chain(fork / branch, 90);
    write_text(fork / (std::string(branch) + ".txt"), branch);
  }
  fs::permissions(fork / "b", fs::perms(0555));
}

// Links to what lies outside: a file, a directory, a read-only directory (whose permissions no
// walk may change), the outside's own top and a dangling link, in a read-only directory so that
// the walk must change permissions next to them.
void links_outside(const fs::path& tree, const fs::path& outside) {
  fs::create_directories(outside / "dir" / "inner");
  write_text(outside / "file", "outside");
  write_text(outside / "dir" / "inner" / "file", "inside outside");
  fs::create_directories(outside / "read_only" / "kept");
  fs::permissions(outside / "read_only", fs::perms(0555));
  const fs::path links = tree / "links";
  fs::create_directories(links);
  fs::create_symlink(outside / "file", links / "to_file");
  fs::create_directory_symlink(outside / "dir", links / "to_dir");
  fs::create_directory_symlink(outside / "read_only", links / "to_read_only");
  fs::create_directory_symlink(outside, links / "to_outside");
  fs::create_symlink(outside / "missing", links / "dangling");
  fs::permissions(links, fs::perms(0555));
}

// A FIFO nobody writes (opening it to read would block) and one nobody reads.
void fifos(const fs::path& tree, const fs::path& /*outside*/) {
  fs::create_directories(tree / "spool");
  for (const fs::path& fifo : {tree / "spool" / "spool.db", tree / "context"}) {
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
      throw std::system_error(errno, std::system_category(), "mkfifo");
    }
  }
}

// The tree's own directory moved away and a link to the outside left in its place, as a tool
// that renames its home could.
void replaced_by_link(const fs::path& tree, const fs::path& outside) {
  write_text(tree / "file", "moved");
  fs::rename(tree, outside / "moved");
  fs::create_directory_symlink(outside, tree);
}

// What a row's tree needs that this machine does not give.
struct Unavailable {
  std::string reason;  // what is missing
};

// Another mount inside the tree: the outside directory bound onto it, in a mount namespace of the
// child's own, so that nothing of it outlives the child. Were the walk to enter it, it would
// delete the outside's entries.
void outside_bound_inside(const fs::path& tree, const fs::path& outside) {
  write_text(outside / "file", "outside");
  fs::create_directories(tree / "mounted");
  write_text(tree / "beside", "goes");
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(outside.c_str(), (tree / "mounted").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    throw Unavailable{"no mount namespace of its own for a bind mount here: " +
                      platform::os_error_text(std::error_code(errno, std::system_category()))};
  }
}

// One way a tree may be left, and the user its deletion runs as.
struct RemovalRow {
  const char* name;                                      // the test's name
  void (*build)(const fs::path& tree, const fs::path&);  // lays out the tree; the second is a
                                                         // directory beside it that must survive
  bool unprivileged;                                     // built and deleted by a user without
                                                         // root's override of permissions
  rlim_t descriptors;                                    // RLIMIT_NOFILE for the deletion; 0:
                                                         // as it is
  int stays_with = 0;                                    // the error the deletion must give,
                                                         // the tree staying; 0: all goes
};

void PrintTo(const RemovalRow& row, std::ostream* out) {
  *out << row.name;
}

const std::array removal_rows{
    RemovalRow{"ReadOnlyAndUnreadableDirectories", read_only_tree, true, 0},
    RemovalRow{"ChainOf1500UnderEightyDescriptors", deep_chain, false, 80},
    RemovalRow{"ChainOf1500UnderFewerDescriptorsThanTheWalkHolds", deep_chain, false, 24},
    RemovalRow{"BranchesPastTheOpenDirectories", deep_branches, true, 80},
    RemovalRow{"LinksToOutsideAreUnlinkedNotFollowed", links_outside, true, 0},
    RemovalRow{"FifosAreUnlinkedWithoutBlocking", fifos, false, 0},
    RemovalRow{"TheTreeItselfReplacedByALink", replaced_by_link, false, 0},
    RemovalRow{"AnotherMountIsNotEntered", outside_bound_inside, false, 0, EBUSY},
};

// What went wrong deleting the row's tree, as the row's user and under its limit: empty when
// nothing did. Run in a forked child, which may change its user and limits; the trees lie in
// scratch, which anyone may write.
std::string removal_faults(const RemovalRow& row, const fs::path& scratch) {
  // The row's user may not be able to come back to where the tests started (a build in a private
  // directory), so the child works from scratch, which it can always reach.
  fs::current_path(scratch);
  if (row.unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    return "cannot become an unprivileged user";
  }
  const fs::path outside = scratch / "outside";
  fs::create_directory(outside);
  const ScopedVariable tmpdir("TMPDIR", scratch.string());
  platform::TempDir tree = platform::TempDir::create();
  const fs::path path = tree.path();
  row.build(path, outside);
  const auto before = snapshot(outside);
  const rlimit limit{row.descriptors, row.descriptors};
  if (row.descriptors != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return "cannot set the descriptor limit";
  }
  std::string wrong;
  const std::error_code error = tree.remove();
  if (error.value() != row.stays_with) {
    wrong += "removal said " + platform::os_error_text(error) + "; ";
  }
  const bool stays = fs::symlink_status(path).type() != fs::file_type::not_found;
  if (stays != (row.stays_with != 0)) {
    wrong += stays ? "the tree is still there; " : "the tree is gone; ";
  }
  if (snapshot(outside) != before) {
    wrong += "what lies outside changed; ";
  }
  return wrong;
}

// Runs removal_faults in a child process and returns what it said.
std::string removal_faults_in_child(const RemovalRow& row, const fs::path& scratch) {
  std::array<int, 2> ends{};
  if (::pipe(ends.data()) != 0) {
    return "no pipe";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    std::string wrong;
    try {
      wrong = removal_faults(row, scratch);
    } catch (const Unavailable& unavailable) {
      wrong = "skip: " + unavailable.reason;
    } catch (const std::exception& error) {
      wrong = error.what();
    }
    [[maybe_unused]] const ssize_t written = ::write(ends[1], wrong.data(), wrong.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string said;
  std::array<char, 4096> chunk{};
  for (ssize_t got = 0; (got = ::read(ends[0], chunk.data(), chunk.size())) > 0;) {
    said.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? said : "the child died: " + said;
}

class TreeRemoval : public testing::TestWithParam<RemovalRow> {};

TEST_P(TreeRemoval, RemovesTheWholeTreeAndNothingOutsideIt) {
  const platform::TempDir scratch = platform::TempDir::create();
  fs::permissions(scratch.path(), fs::perms::all);
  const std::string wrong = removal_faults_in_child(GetParam(), scratch.path());
  if (wrong.starts_with("skip: ")) {
    GTEST_SKIP() << wrong;
  }
  EXPECT_EQ(wrong, "");
}

// Whether chattr can make a file immutable here (root, and a file system with the attribute).
bool can_make_immutable(const fs::path& file) {
  return platform::Command("/usr/bin/chattr").args({"+i", file.string()}).run().exit_code == 0;
}

// Not even root can delete an immutable file, nor so the directories above it: they stay, the
// first error is told, and everything beside them goes.
TEST(TempDir, AnImmutableFileStaysWithTheDirectoriesAboveIt) {
  platform::TempDir tree = platform::TempDir::create();
  const fs::path path = tree.path();
  populate(path);
  fs::create_directories(path / "stuck" / "below");
  write_text(path / "stuck" / "below" / "file", "stays");
  write_text(path / "stuck" / "beside", "goes");
  if (!can_make_immutable(path / "stuck" / "below" / "file")) {
    GTEST_SKIP() << "no immutable files here (needs root and a file system that has them)";
  }
  const std::error_code error = tree.remove();
  platform::Command("/usr/bin/chattr")
      .args({"-i", (path / "stuck" / "below" / "file").string()})
      .run();
  EXPECT_EQ(error, std::errc::operation_not_permitted) << platform::os_error_text(error);
  EXPECT_EQ(snapshot(path).size(), 3U) << testing::PrintToString(snapshot(path));
  EXPECT_TRUE(fs::exists(path / "stuck" / "below" / "file"));
  fs::remove_all(path);
}

INSTANTIATE_TEST_SUITE_P(Trees, TreeRemoval, testing::ValuesIn(removal_rows),
                         [](const testing::TestParamInfo<RemovalRow>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
