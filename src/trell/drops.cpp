// Finds, claims, reads and releases drops, always relative to the open drop directory and never
// following a symbolic link.
#include "drops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <thread>
#include <variant>

#include "error.hpp"
#include "text.hpp"

namespace trell {
namespace {

std::string_view destination_name(Destination destination) {
  return destination == Destination::spool ? "spool" : "context";
}

std::string drop_file_name(std::string_view agent_id, DropKind kind) {
  return fmt::format("{}-{}.md", agent_id, kind_name(kind));
}

// Claims of one drop for one destination share this prefix; the leading dot keeps them out of
// the way of anything that lists the drops.
std::string claim_prefix(std::string_view drop_name, Destination destination) {
  return fmt::format(".{}.{}-claim.", drop_name, destination_name(destination));
}

std::string fresh_claim_name(std::string_view prefix) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("{}{}-{}", prefix, ::getpid(),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Why a drop was not taken; an empty reason means it needs no word: it vanished to a racing run.
struct Refusal {
  std::string reason;  // the message for the user, or empty
};

constexpr const char* symlink_refusal = "it is a symbolic link; a drop must be a regular file";

std::string refusal_for(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) {
    return symlink_refusal;
  }
  if (!S_ISREG(info.st_mode)) {
    return "it is not a regular file";
  }
  if (static_cast<std::size_t>(info.st_size) > max_drop_bytes) {
    return fmt::format("it is larger than {} bytes", max_drop_bytes);
  }
  return {};
}

// How long a drop that is still open for writing is waited for before it is left for a later
// run. A writer of a drop writes a few bytes and closes it, and a copy of a writer's descriptor
// can linger for a moment in a process that is just being started (fork and posix_spawn copy
// every descriptor, close-on-exec ones too, until the exec), so a refusal is final only after
// a short wait: without it a finished drop could be skipped by a one-shot download.
constexpr auto writer_wait = std::chrono::seconds(2);
constexpr auto writer_poll = std::chrono::milliseconds(5);

// True when the file may be open for writing somewhere, so that a writer could be in the middle
// of it: the kernel refuses a read lease (EAGAIN) exactly then. Where leases are not available
// the answer is no.
bool lease_refused(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return errno == EAGAIN;
}

// True when the file is still open for writing after the writer wait.
bool still_open_for_writing(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + writer_wait;
  while (lease_refused(fd)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return true;
    }
    std::this_thread::sleep_for(writer_poll);
  }
  return false;
}

// Reads a drop or its claim, `file_name`, without following links and checks that it may be
// consumed.
std::variant<Drop, Refusal> read_claim(const DropDir& dir, const std::string& file_name,
                                       DropKind kind, const std::string& drop_name) {
  const UniqueFd fd(
      ::openat(dir.fd(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    return Refusal{};
  }
  if (!fd && errno == ELOOP) {
    return Refusal{symlink_refusal};
  }
  if (!fd) {
    return Refusal{fmt::format("it cannot be opened: {}", std::strerror(errno))};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    throw_system_error("cannot inspect " + file_name);
  }
  if (auto reason = refusal_for(info); !reason.empty()) {
    return Refusal{reason};
  }
  if (still_open_for_writing(fd.get())) {
    return Refusal{"it is still open for writing; it is taken once its writer has closed it"};
  }
  std::string body = read_all(fd.get(), max_drop_bytes, dir.path() / drop_name);
  if (!is_valid_utf8(body)) {
    return Refusal{"it is not valid UTF-8"};
  }
  return Drop{kind, drop_name, info.st_mtim.tv_sec, std::move(body), {}, false};
}

void restore_claim(int dir_fd, const std::string& claim_name, const std::string& drop_name) {
  ::renameat2(dir_fd, claim_name.c_str(), dir_fd, drop_name.c_str(), RENAME_NOREPLACE);
}

void report_refusal(std::ostream& warnings, const DropDir& dir, const std::string& drop_name,
                    const Refusal& refusal) {
  if (refusal.reason.empty()) {
    return;
  }
  warnings << "trell: refusing drop " << (dir.path() / drop_name).string() << ": " << refusal.reason
           << "; it is left in place\n";
}

// Reads a claim into `claims`, or puts a refused one back under the drop name. `claimed_before`
// tells a claim an earlier run left from one this run has just made. A claim an earlier run left
// is never put back, even when it cannot be read now: that run may have delivered it, and under
// the drop name it would be taken again under a new key.
void take_claim(const DropDir& dir, const std::string& claim_name, DropKind kind,
                const std::string& drop_name, bool claimed_before, std::vector<Claim>& claims,
                std::ostream& warnings) {
  auto read = read_claim(dir, claim_name, kind, drop_name);
  if (auto* drop = std::get_if<Drop>(&read)) {
    drop->key = claim_name;
    drop->claimed_before = claimed_before;
    claims.emplace_back(dir, claim_name, std::move(*drop));
    return;
  }
  const auto& refusal = std::get<Refusal>(read);
  if (!claimed_before) {
    restore_claim(dir.fd(), claim_name, drop_name);
    report_refusal(warnings, dir, drop_name, refusal);
  } else if (!refusal.reason.empty()) {
    warnings << "trell: cannot take over the claim " << (dir.path() / claim_name).string()
             << " that an earlier run left: " << refusal.reason << "; it is left as it is\n";
  }
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// The names in `dir` that start with `prefix`, sorted so that older runs' claims come first.
std::vector<std::string> names_with_prefix(const DropDir& dir, std::string_view prefix) {
  const int listing_fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) {
    throw_system_error("cannot list " + dir.path().string());
  }
  const std::unique_ptr<DIR, DirCloser> listing(::fdopendir(listing_fd));
  if (!listing) {
    ::close(listing_fd);
    throw_system_error("cannot list " + dir.path().string());
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string_view name(entry->d_name);
    if (name.starts_with(prefix)) {
      names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Renames the drop itself to a fresh claim when it is there and acceptable. It is inspected under
// its own name first, so that a drop that is refused or still being written is never renamed: a
// rename and the rename back would wake every listener watching the directory, over and over.
void claim_fresh_drop(const DropDir& dir, const std::string& drop_name, DropKind kind,
                      const std::string& prefix, std::vector<Claim>& claims,
                      std::ostream& warnings) {
  struct stat info {};
  if (::fstatat(dir.fd(), drop_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return;
    }
    throw_system_error("cannot inspect " + (dir.path() / drop_name).string());
  }
  if (auto reason = refusal_for(info); !reason.empty()) {
    report_refusal(warnings, dir, drop_name, Refusal{reason});
    return;
  }
  const auto inspected = read_claim(dir, drop_name, kind, drop_name);
  if (const auto* refusal = std::get_if<Refusal>(&inspected)) {
    report_refusal(warnings, dir, drop_name, *refusal);
    return;
  }
  const std::string claim_name = fresh_claim_name(prefix);
  if (::renameat(dir.fd(), drop_name.c_str(), dir.fd(), claim_name.c_str()) != 0) {
    if (errno == ENOENT) {
      return;
    }
    throw_system_error("cannot claim " + (dir.path() / drop_name).string());
  }
  take_claim(dir, claim_name, kind, drop_name, false, claims, warnings);
}

}  // namespace

std::string_view kind_name(DropKind kind) {
  return kind == DropKind::commune ? "commune" : "signoff";
}

std::optional<DropDir> DropDir::open(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    return std::nullopt;
  }
  if (!fd) {
    throw_system_error("cannot open drop directory " + dir.string());
  }
  return DropDir(std::move(fd), dir);
}

Claim::Claim(const DropDir& dir, std::string claim_name, Drop drop)
    : dir_(&dir),
      claim_name_(std::move(claim_name)),
      drop_(std::move(drop)),
      in_doubt_(drop_.claimed_before) {}

Claim::Claim(Claim&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)),
      claim_name_(std::move(other.claim_name_)),
      drop_(std::move(other.drop_)),
      in_doubt_(other.in_doubt_),
      committed_(other.committed_) {}

Claim::~Claim() {
  if (dir_ == nullptr) {
    return;
  }
  if (committed_) {
    ::unlinkat(dir_->fd(), claim_name_.c_str(), 0);
  } else if (!in_doubt_) {
    restore_claim(dir_->fd(), claim_name_, drop_.file_name);
  }
}

void Claim::finish() {
  const DropDir* dir = std::exchange(dir_, nullptr);
  if (::unlinkat(dir->fd(), claim_name_.c_str(), 0) != 0 && errno != ENOENT) {
    throw_system_error("cannot remove the claim of a delivered drop, " +
                       (dir->path() / claim_name_).string() + ", which the next run removes");
  }
}

std::vector<Claim> claim_drops(const DropDir& dir, std::string_view agent_id,
                               std::span<const DropKind> kinds, Destination destination,
                               std::ostream& warnings) {
  std::vector<Claim> claims;
  for (DropKind kind : kinds) {
    const std::string drop_name = drop_file_name(agent_id, kind);
    const std::string prefix = claim_prefix(drop_name, destination);
    for (const auto& claim_name : names_with_prefix(dir, prefix)) {
      take_claim(dir, claim_name, kind, drop_name, true, claims, warnings);
    }
    claim_fresh_drop(dir, drop_name, kind, prefix, claims, warnings);
  }
  if (!claims.empty()) {
    sync_directory(dir.fd(), dir.path());
  }
  return claims;
}

}  // namespace trell
