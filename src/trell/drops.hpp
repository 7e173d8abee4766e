// Drops: the small files ID-commune.md and ID-signoff.md that the host agent leaves in
// WORKDIR/.claude. A drop is taken by renaming it to a private claim name in the same
// directory, so that of two racing runs only one gets it, and the claim is removed only after
// its content is durable elsewhere. A claim that a killed run left behind is found and finished
// by the next run that delivers to the same destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files.hpp"

namespace trell {

enum class DropKind { commune, signoff };

// "commune" or "signoff", as in the drop's file name.
std::string_view kind_name(DropKind kind);

// Where a claimed drop is delivered. It is part of the claim name, so that a claim is only ever
// finished into the destination it was taken for.
enum class Destination { spool, context };

// The largest drop that is consumed; larger ones are refused and left in place.
inline constexpr std::size_t max_drop_bytes = std::size_t{1024} * 1024;

// One drop's content and identity, read from its claim.
struct Drop {
  DropKind kind = DropKind::commune;  // which of the two kinds it is
  std::string file_name;              // its name as dropped, ID-KIND.md
  std::int64_t written_at = 0;        // its modification time, seconds since 1970 (UTC)
  std::string body;                   // its whole text, valid UTF-8
  std::string key;                    // its claim's name: every run finishing that claim shares it
  bool claimed_before = false;        // an earlier run left the claim, so it may have arrived
};

// The open directory of drops, WORKDIR/.claude; all access goes relative to it.
class DropDir {
 public:
  // Opens `dir`, or gives nothing when it does not exist.
  static std::optional<DropDir> open(const std::filesystem::path& dir);

  int fd() const noexcept { return fd_.get(); }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  DropDir(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;                 // the directory, opened O_DIRECTORY
  std::filesystem::path path_;  // its path, for messages
};

// A drop held under its claim name. A delivery that fails before it has written anything gives
// the drop back: destruction renames the claim back to the drop name (when that is free). Once
// the delivery may have put the content at its destination the claim is kept instead, so that the
// next run finishes it under the same key rather than deliver the given-back drop a second time
// under a new one. A claim that an earlier run left is in doubt from the start: that run may have
// delivered it, so only its own key may finish it, however often the runs that take it over fail.
// After commit, finish() or destruction removes the claim.
class Claim {
 public:
  Claim(const DropDir& dir, std::string claim_name, Drop drop);
  Claim(Claim&& other) noexcept;
  Claim& operator=(Claim&&) = delete;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  const Drop& drop() const noexcept { return drop_; }

  // Records that the delivery is about to write the drop's content to its destination: from here
  // on a failure keeps the claim for the next run instead of giving the drop back.
  void mark_in_doubt() noexcept { in_doubt_ = true; }

  // Records that the drop's content is durable at its destination.
  void mark_committed() noexcept { committed_ = true; }

  // Removes the claim of a committed drop. On failure it throws and leaves the claim, which
  // destruction then no longer touches: the message that it is left stays true, and the next run
  // finds the key delivered and removes it. The removal is not synced: a claim that comes back
  // after a crash is finished again under the same key, which adds nothing.
  void finish();

 private:
  const DropDir* dir_;      // the directory holding the claim; null once moved from or done
  std::string claim_name_;  // the claim's private file name in dir_
  Drop drop_;               // what was read from the claim
  bool in_doubt_ = false;   // true once the content may be at its destination (or was left)
  bool committed_ = false;  // true once the content is durable at its destination
};

// Claims this agent's drops of `kinds`, in that order, for `destination`: for each kind first the
// claims earlier runs left behind, then the drop itself. Drops that are refused (a symlink, not a
// regular file, too large, not UTF-8) are reported on `warnings` and left in place.
std::vector<Claim> claim_drops(const DropDir& dir, std::string_view agent_id,
                               std::span<const DropKind> kinds, Destination destination,
                               std::ostream& warnings);

}  // namespace trell
