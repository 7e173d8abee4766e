// Fuzzes trell's agent-id check and the paths built from an id. An id is accepted exactly when it
// is 1 to 128 letters, digits, '.', '_' and '-' not starting with '.' or '-'; a refused id is a
// usage error; an accepted one is one path component in every path, so nothing it names can
// escape the data home.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "check.hpp"
#include "error.hpp"
#include "paths.hpp"

namespace {

bool acceptable(const std::string& id) {
  if (id.empty() || id.size() > 128 || id.front() == '.' || id.front() == '-') {
    return false;
  }
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    const bool letter = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
    const bool digit = byte >= '0' && byte <= '9';
    if (!letter && !digit && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

void check_paths(const trell::AgentPaths& paths, const std::string& id) {
  const std::filesystem::path data = "/sandbox/.qel";
  fuzz::require(paths.spool_dir == data / "trellery" / (id + "-psyche"),
                "the spool lies in its own directory under the data home");
  fuzz::require(paths.context_dir == data / "psyches" / "tracked" / "agents" / id,
                "the context lies in its own directory under the data home");
  fuzz::require(paths.context_dir.lexically_normal() == paths.context_dir &&
                    paths.spool_dir.lexically_normal() == paths.spool_dir,
                "no '.' or '..' component comes from an id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string id(reinterpret_cast<const char*>(data), size);
  const bool accepted = trell::is_valid_agent_id(id);
  fuzz::require(accepted == acceptable(id), "the id check follows the id rule");
  const trell::Environment environment{"/sandbox", std::nullopt, "/sandbox/.qel"};
  try {
    check_paths(trell::resolve_agent_paths(environment, "/sandbox/work", id), id);
    fuzz::require(accepted, "a refused id gives no paths");
  } catch (const trell::Error& error) {
    fuzz::require(!accepted && error.exit_status() == 2,
                  "only a refused id is an error, and a usage error (status 2)");
  }
  return 0;
}
