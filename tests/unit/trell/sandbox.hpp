// A throw-away home for trell's unit tests: a fresh directory with a project directory `work`
// and its `.claude`, removed with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "paths.hpp"

namespace trell::testing {

class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trell-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::filesystem::create_directories(drop_dir());
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& home() const { return root_; }
  std::filesystem::path work() const { return root_ / "work"; }
  std::filesystem::path drop_dir() const { return work() / ".claude"; }
  std::filesystem::path drop(const std::string& id, const std::string& kind) const {
    return drop_dir() / (id + "-" + kind + ".md");
  }

  // The paths trell uses for `id` when run in work() with this sandbox as its home.
  AgentPaths paths(const std::string& id) const {
    return resolve_agent_paths({root_.string(), std::nullopt, (root_ / ".qel").string()}, work(),
                               id);
  }

 private:
  std::filesystem::path root_;  // the sandbox directory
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
