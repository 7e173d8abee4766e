// Reads, updates and atomically rewrites the live-agent registry.
#include "registry.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "error.hpp"
#include "exit_status.hpp"
#include "files.hpp"

namespace trell {
namespace {

// Adds an agent to the registry by reading, changing and rewriting the whole file under one lock,
// so that two runs cannot lose each other's entry. read_registry and with_live_agent throw short
// reasons, to which register_live_agent adds the file's name. The file is replaced only after both
// have succeeded.
constexpr std::size_t max_registry_bytes = std::size_t{16} * 1024 * 1024;

nlohmann::json read_registry(const std::filesystem::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    return {{"ids", nlohmann::json::array()}, {"last_used", ""}};
  }
  if (!fd) {
    throw_system_error("cannot open registry " + file.string());
  }
  const std::string text = read_all(fd.get(), max_registry_bytes, file);
  // With `false` a syntax error gives a discarded value instead of a library exception, which the
  // handler for Error in register_live_agent would not catch.
  auto registry = nlohmann::json::parse(text, nullptr, false);
  if (registry.is_discarded()) {
    throw Error(exit_failure, "it is not valid JSON");
  }
  return registry;
}

}  // namespace

nlohmann::json with_live_agent(nlohmann::json registry, std::string_view agent_id) {
  if (!registry.is_object()) {
    throw Error(exit_failure, "it is not a JSON object");
  }
  // Indexing adds a missing "ids" as null, so the next test covers both a missing and a null
  // member.
  auto& ids = registry["ids"];
  if (ids.is_null()) {
    ids = nlohmann::json::array();
  }
  if (!ids.is_array()) {
    throw Error(exit_failure, "its \"ids\" is not a list");
  }
  if (std::find(ids.begin(), ids.end(), std::string(agent_id)) == ids.end()) {
    ids.push_back(std::string(agent_id));
  }
  registry["last_used"] = std::string(agent_id);
  return registry;
}

void register_live_agent(const AgentPaths& paths) {
  // The lock file lies in data_home, so that must exist before the lock is taken.
  make_private_dirs(paths.data_home);
  const FileLock lock(paths.registry_lock);
  nlohmann::json registry;
  try {
    registry = with_live_agent(read_registry(paths.registry_file), paths.agent_id);
  } catch (const Error& error) {
    throw Error(error.exit_status(), "registry " + paths.registry_file.string() + ": " +
                                         error.what() + "; left unchanged");
  }
  make_private_dirs(paths.registry_file.parent_path());
  replace_file_atomically(paths.registry_file, registry.dump() + "\n");
}

}  // namespace trell
