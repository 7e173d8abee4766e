// Builds pending sections, reads the context file and gives a new agent its first context.
#include "context.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <ostream>

#include "error.hpp"
#include "exit_status.hpp"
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

std::optional<ContextFile> open_context(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    return std::nullopt;
  }
  if (!fd) {
    throw_system_error("cannot open context " + file.string());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    throw_system_error("cannot inspect context " + file.string());
  }
  if (static_cast<std::uint64_t>(info.st_size) > max_context_bytes) {
    throw Error(exit_failure,
                file.string() + " is larger than " + std::to_string(max_context_bytes) + " bytes");
  }
  return ContextFile{std::move(fd), static_cast<std::uint64_t>(info.st_size), file};
}

std::string read_context(const ContextFile& file) {
  std::string text(file.size, '\0');
  read_exactly(file.fd.get(), text.data(), text.size(), 0, file.path);
  return text;
}

std::optional<char> last_context_byte(const ContextFile& file) {
  if (file.size == 0) {
    return std::nullopt;
  }
  char last = 0;
  read_exactly(file.fd.get(), &last, 1, file.size - 1, file.path);
  return last;
}

void print_context(const ContextFile& file, std::ostream& out) {
  std::array<char, 65536> piece{};
  for (std::uint64_t at = 0; at < file.size && out;) {
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file.size - at));
    read_exactly(file.fd.get(), piece.data(), length, at, file.path);
    out.write(piece.data(), static_cast<std::streamsize>(length));
    at += length;
  }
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

std::string missing_sections(std::string_view context, std::span<const Claim> claims,
                             std::string_view agent_id) {
  std::string added;
  if (!context.empty() && context.back() != '\n') {
    added += '\n';
  }
  const std::size_t separator = added.size();
  for (const Claim& claim : claims) {
    std::string section = pending_section(claim.drop(), agent_id);
    if (claim.drop().claimed_before && context.find(section) != std::string_view::npos) {
      continue;
    }
    added += section;
  }
  return added.size() == separator ? std::string() : added;
}

}  // namespace trell
