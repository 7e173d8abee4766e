// The portable half of the runner: building a command, checking its options in one place before
// anything is started, and working out the environment the child gets.
#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "environment.hpp"
#include "platform/process.hpp"
#include "posix.hpp"

namespace platform {
namespace {

// A NUL byte would silently cut a text short on its way into the child.
bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

void require(bool condition, const char* complaint) {
  if (!condition) {
    throw std::invalid_argument(complaint);
  }
}

void validate_environment(const std::vector<std::pair<std::string, std::string>>& environment) {
  for (const auto& [key, value] : environment) {
    require(!key.empty(), "an environment key is empty");
    require(key.find('=') == std::string::npos, "an environment key holds '='");
    require(!holds_nul(key) && !holds_nul(value), "an environment entry holds a NUL byte");
  }
}

void validate(const ProcessOptions& options) {
  require(!options.program.empty(), "the program is empty");
  // The working directory is changed before the program is looked up, so a relative program
  // would be found relative to the child's directory rather than the caller's.
  require(options.program.is_absolute(), "the program is not an absolute path");
  require(!holds_nul(options.program.native()), "the program holds a NUL byte");
  require(std::none_of(options.arguments.begin(), options.arguments.end(), holds_nul),
          "an argument holds a NUL byte");
  require(!holds_nul(options.working_directory.native()), "the working directory holds a NUL byte");
  require(options.time_limit.count() >= 0, "the time limit is negative");
  require(options.grace.count() >= 0, "the grace is negative");
  validate_environment(options.environment);
}

bool has_key(std::string_view entry, std::string_view key) {
  return entry.size() > key.size() && entry.substr(0, key.size()) == key &&
         entry[key.size()] == '=';
}

}  // namespace

namespace detail {

std::vector<std::string> merged_environment(
    std::vector<std::string> inherited,
    const std::vector<std::pair<std::string, std::string>>& set) {
  for (const auto& [key, value] : set) {
    // An environment may name a key twice; every old entry goes, or the child might read one.
    std::erase_if(inherited,
                  [&key = key](const std::string& entry) { return has_key(entry, key); });
    std::string entry = key;
    entry += '=';
    entry += value;
    inherited.push_back(std::move(entry));
  }
  return inherited;
}

}  // namespace detail

Command::Command(std::filesystem::path program) {
  options_.program = std::move(program);
}

Command& Command::env(std::string key, std::string value) & {
  options_.environment.emplace_back(std::move(key), std::move(value));
  return *this;
}

Command&& Command::env(std::string key, std::string value) && {
  return std::move(env(std::move(key), std::move(value)));
}

Command& Command::current_dir(std::filesystem::path directory) & {
  options_.working_directory = std::move(directory);
  return *this;
}

Command&& Command::current_dir(std::filesystem::path directory) && {
  return std::move(current_dir(std::move(directory)));
}

Command& Command::arg(std::string argument) & {
  options_.arguments.push_back(std::move(argument));
  return *this;
}

Command&& Command::arg(std::string argument) && {
  return std::move(arg(std::move(argument)));
}

Command& Command::args(std::initializer_list<std::string> arguments) & {
  options_.arguments.insert(options_.arguments.end(), arguments.begin(), arguments.end());
  return *this;
}

Command&& Command::args(std::initializer_list<std::string> arguments) && {
  return std::move(args(arguments));
}

Command& Command::time_limit(std::chrono::milliseconds limit) & {
  options_.time_limit = limit;
  return *this;
}

Command&& Command::time_limit(std::chrono::milliseconds limit) && {
  return std::move(time_limit(limit));
}

Command& Command::grace(std::chrono::milliseconds grace) & {
  options_.grace = grace;
  return *this;
}

Command&& Command::grace(std::chrono::milliseconds period) && {
  return std::move(this->grace(period));
}

CapturedRun Command::run() && {
  return std::move(*this).start().wait();
}

RunningChild Command::start() && {
  validate(options_);
  return detail::start_validated(options_);
}

}  // namespace platform
