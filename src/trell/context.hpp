// The agent's live context, DATA/psyches/tracked/agents/ID/live_context.md: a Markdown file that
// the agent downloads at the start of a session. Pending drops are appended to it as sections,
// communes before signoffs; each section carries its drop's key, so that finishing the same
// claim twice appends it once. Writers hold the context lock; the first writer creates the file
// atomically, later ones append to it under an undo record (see delivery.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drops.hpp"
#include "files.hpp"

namespace trell {

// The section for a pending drop: the "## Pending Commune (written TIME)" or
// "## Pending Signoff (written TIME)" header, the drop's key as a comment, and the body; a
// signoff body stands inside its <trell_pending_signoff id="ID"> block.
std::string pending_section(const Drop& drop, std::string_view agent_id);

// The sections to append to `context` for `claims`, in their order. Only a claim that an earlier
// run left can have arrived already, and its section is left out when the whole of it is in
// `context`: a part of one counts for nothing.
// A claim of this run needs no search.
std::string missing_sections(std::string_view context, std::span<const Claim> claims,
                             std::string_view agent_id);

// The context of an agent that has none yet: its title line.
std::string initial_context(std::string_view agent_id);

// The context file, open for reading and appending, and its length when it was opened. Writers
// only ever append to it (under the context lock), so its first `size` bytes stay what they were.
struct ContextFile {
  UniqueFd fd;                 // the file, opened without following a link
  std::uint64_t size = 0;      // its length when opened, or after this run's append
  std::filesystem::path path;  // where it is, for messages
};

// Opens the context file, or gives nothing when there is none yet. One larger than the context
// limit (64 MiB) is refused with an Error.
std::optional<ContextFile> open_context(const std::filesystem::path& file);

// The first `file.size` bytes of the context file.
std::string read_context(const ContextFile& file);

// The last byte of the context file, or nothing when it is empty.
std::optional<char> last_context_byte(const ContextFile& file);

// Writes the first `file.size` bytes of the context file to `out` a piece at a time, so that a
// long context is never held in memory whole.
void print_context(const ContextFile& file, std::ostream& out);

}  // namespace trell
