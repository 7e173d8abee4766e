// The end-to-end case psyche_download_appends_pending_commune written as a small GoogleTest
// driver that starts trell with posix_spawn: the compiled peer scripts/bench times the program's
// own run of that case against. It takes the same steps as the case and as
// bench/download_case.sh: a sandbox home with the host agent's files, one commune drop, one run
// of `trell live psyche-download AGENT` in the project directory, and the case's checks. What a
// small driver does not have, it leaves out: no time limit, no process containment, standard
// error to a file rather than a second pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fixtures/layout.hpp"
#include "fixtures/settings.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* trell_path = TRELL_EXECUTABLE;

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh directory under the system's temporary directory, removed with what it holds.
class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "download-driver.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    home_ = pattern;
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  const fs::path& home() const { return home_; }

 private:
  fs::path home_;  // the sandbox home, made by the constructor
};

// The run's exit status and standard output.
struct TrellRun {
  int status = -1;     // the wait status, as waitpid gives it
  std::string output;  // everything trell wrote to standard output
};

// Runs trell with ARGUMENTS in WORK, the sandbox's variables over the inherited environment,
// standard output through a pipe and standard error into ERROR_FILE.
TrellRun run_trell(const fs::path& home, const fs::path& work, std::vector<std::string> arguments,
                   const fs::path& error_file) {
  const auto overrides = fixtures::tool_environment(home);
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view inherited(*entry);
    const auto overridden = [&](const auto& variable) {
      return inherited.starts_with(variable.first + "=");
    };
    if (std::ranges::none_of(overrides, overridden)) {
      entries.emplace_back(inherited);
    }
  }
  for (const auto& [key, value] : overrides) {
    entries.push_back(key);
    entries.back().append("=").append(value);
  }
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (auto& entry : entries) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  arguments.insert(arguments.begin(), trell_path);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);

  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  pid_t child = 0;
  const int error = posix_spawn(&child, trell_path, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  if (error != 0) {
    close(pipe_ends[0]);
    throw std::system_error(error, std::generic_category(), "posix_spawn");
  }
  TrellRun run;
  char buffer[65536];
  for (ssize_t got = 0; (got = read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) {
      run.output.append(buffer, static_cast<std::size_t>(got));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(pipe_ends[0]);
  while (waitpid(child, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

TEST(DownloadCase, AppendsPendingCommune) {
  constexpr std::string_view body = "delta content for SC6";
  const Sandbox sandbox;
  const fs::path& home = sandbox.home();
  fs::create_directories(fixtures::plugins_directory(home));
  write_file(fixtures::settings_path(home), R"({"env":{"TRELL":")" + std::string(trell_path) +
                                                R"(","LIVE":")" + trell_path +
                                                R"( live"},"hooks":{}})");
  write_file(fixtures::registry_path(home), fixtures::registry_text);
  const fs::path work = fixtures::project_directory(home);
  const std::string agent =
      "psdl-" + std::to_string(getpid()) + "-" +
      std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  const fs::path drop = fixtures::drop_file_path(work, agent, fixtures::commune_kind);
  fs::create_directories(drop.parent_path());
  write_file(drop, body);

  const TrellRun run =
      run_trell(home, work, {"live", "psyche-download", agent}, home / "trell.stderr");
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << "stderr: " << read_file(home / "trell.stderr");
  EXPECT_NE(run.output.find(fixtures::pending_commune_header), std::string::npos);
  EXPECT_NE(run.output.find(body), std::string::npos);
  EXPECT_FALSE(fs::exists(drop));
  const fs::path context = fixtures::context_file_path(fixtures::data_home(home), agent);
  ASSERT_TRUE(fs::exists(context));
  const std::string context_text = read_file(context);
  EXPECT_NE(context_text.find(fixtures::pending_commune_header), std::string::npos);
  EXPECT_NE(context_text.find(body), std::string::npos);
}

}  // namespace
