// Builds pending sections, reads the context file and gives a new agent its first context.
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
constexpr std::size_t max_context_bytes = std::size_t{64} * 1024 * 1024;

std::string key_comment(std::string_view key) {
  return fmt::format("<!-- trell drop {} -->", key);
}

std::string with_line_end(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') {
    line += '\n';
  }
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
    if (line.starts_with('#')) {
      escaped += '\\';
    }
    escaped += escape_markup_text(line);
    line_start = line_end;
  }
  return with_line_end(escaped);
}

}  // namespace

std::string initial_context(std::string_view agent_id) {
  return fmt::format("# Live context of {}\n", agent_id);
}

std::optional<std::string> read_context(const std::filesystem::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    return std::nullopt;
  }
  if (!fd) {
    throw_system_error("cannot open context " + file.string());
  }
  return read_all(fd.get(), max_context_bytes, file);
}

std::string pending_section(const Drop& drop, std::string_view agent_id) {
  const std::string written = iso8601_utc(drop.written_at);
  if (drop.kind == DropKind::commune) {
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
    if (context.find(key_comment(claim.drop().key)) != std::string::npos) {
      continue;
    }
    if (!context.empty() && context.back() != '\n') {
      context += '\n';
    }
    context += pending_section(claim.drop(), agent_id);
  }
  return context;
}

}  // namespace trell
