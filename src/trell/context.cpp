// Builds pending sections and delivers claimed drops into the context file.
#include "context.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "error.hpp"
#include "files.hpp"
#include "text.hpp"

namespace trell {
namespace {

// A context file is the agent's own text, but one past this size means something went wrong.
constexpr std::size_t kMaxContextBytes = 64 * 1024 * 1024;

std::string key_comment(std::string_view key) {
  return fmt::format("<!-- trell drop {} -->", key);
}

std::string with_line_end(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n')
    line += '\n';
  return line;
}

// A drop's text as it stands in a section: it may not close the pending-signoff block, fake a
// drop's key comment or open a section of its own, so '&', '<' and '>' become entities and a line
// that begins with '#' gets a backslash, which Markdown shows as the '#' itself.
std::string section_body(std::string_view body) {
  std::string escaped;
  std::size_t line_start = 0;
  while (line_start < body.size()) {
    const std::size_t line_end = std::min(body.find('\n', line_start), body.size() - 1) + 1;
    const std::string_view line = body.substr(line_start, line_end - line_start);
    if (line.starts_with('#'))
      escaped += '\\';
    escaped += escape_markup_text(line);
    line_start = line_end;
  }
  return with_line_end(escaped);
}

std::string initial_context(std::string_view agent_id) {
  return fmt::format("# Live context of {}\n", agent_id);
}

// The context file's text, or nothing when there is no context file yet.
std::optional<std::string> read_context(const std::filesystem::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT)
    return std::nullopt;
  if (!fd)
    throw_system_error("cannot open context " + file.string());
  return read_all(fd.get(), kMaxContextBytes, file);
}

}  // namespace

std::string pending_section(const Drop& drop, std::string_view agent_id) {
  const std::string written = iso8601_utc(drop.written_at);
  if (drop.kind == DropKind::kCommune) {
    return fmt::format("\n## Pending Commune (written {})\n{}\n{}", written, key_comment(drop.key),
                       section_body(drop.body));
  }
  return fmt::format(
      "\n## Pending Signoff (written {})\n{}\n<trell_pending_signoff id=\"{}\">\n{}"
      "</trell_pending_signoff>\n",
      written, key_comment(drop.key), escape_markup(agent_id), section_body(drop.body));
}

std::string with_pending_sections(std::string context, std::span<const Claim> claims,
                                  std::string_view agent_id) {
  for (const Claim& claim : claims) {
    if (context.find(key_comment(claim.drop().key)) != std::string::npos)
      continue;
    if (!context.empty() && context.back() != '\n')
      context += '\n';
    context += pending_section(claim.drop(), agent_id);
  }
  return context;
}

ContextDelivery deliver_to_context(const AgentPaths& paths, std::span<const DropKind> kinds,
                                   std::ostream& warnings) {
  make_private_dirs(paths.context_dir);
  const FileLock lock(paths.context_lock);
  const auto dir = DropDir::open(paths.drop_dir);
  std::vector<Claim> claims;
  if (dir)
    claims = claim_drops(*dir, paths.agent_id, kinds, Destination::kContext, warnings);
  const auto before = read_context(paths.context_file);
  ContextDelivery delivery{with_pending_sections(before.value_or(initial_context(paths.agent_id)),
                                                 claims, paths.agent_id),
                           {}};
  if (!before || delivery.context != *before) {
    replace_file_atomically(paths.context_file, delivery.context);
  }
  for (Claim& claim : claims) {
    claim.mark_committed();
    delivery.sections.push_back(pending_section(claim.drop(), paths.agent_id));
  }
  for (Claim& claim : claims)
    claim.finish();
  return delivery;
}

}  // namespace trell
