// A throw-away home for trell's unit tests: a fresh directory with a project directory `work`
// and its `.claude`, removed with everything in it when the object goes. The layout is the
// end-to-end program's, so both run trell against the same homes.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "fixtures/layout.hpp"
#include "paths.hpp"
#include "platform/temp_dir.hpp"

namespace trell::testing {

class Sandbox {
 public:
  Sandbox() : root_(platform::TempDir::create()) {
    std::filesystem::create_directories(drop_dir());
  }

  const std::filesystem::path& home() const { return root_.path(); }
  std::filesystem::path work() const { return fixtures::project_directory(home()); }
  std::filesystem::path drop_dir() const { return work() / fixtures::host_agent_directory_name; }
  std::filesystem::path drop(const std::string& id, const std::string& kind) const {
    return fixtures::drop_file_path(work(), id, kind);
  }

  // The paths trell uses for `id` when run in work() with this sandbox as its home.
  AgentPaths paths(const std::string& id) const {
    return resolve_agent_paths(
        {home().string(), std::nullopt, fixtures::data_home(home()).string()}, work(), id);
  }

 private:
  platform::TempDir root_;  // the sandbox directory, deleted with everything in it
};

inline void write_file(const std::filesystem::path& file, const std::string& content) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How often `needle` occurs in `haystack`.
inline std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The names of the files in `dir`.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace trell::testing
