// The live-agent registry: an id is added once and becomes last_used; a file that is not a
// registry is never overwritten.
#include "registry.hpp"

#include <gtest/gtest.h>

#include "error.hpp"
#include "sandbox.hpp"

namespace trell {
namespace {

// Checks the update of a registry both as a JSON value in memory and as the file on disk.
// with_live_agent takes a registry value and returns the updated one, so those tests need no
// files. register_live_agent works on the registry file of a sandbox, and its tests compare the
// file's content before and after, along with the error text when the update is refused.
TEST(Registry, AddsAnIdOnceAndRecordsTheLastUsed) {
  auto registry = nlohmann::json::parse(R"({"ids":[],"last_used":"","other":7})");
  registry = with_live_agent(registry, "a");
  registry = with_live_agent(registry, "b");
  // Adding "a" again leaves ids in their first order, a then b, and only moves last_used back from
  // "b" to "a".
  registry = with_live_agent(registry, "a");
  EXPECT_EQ(registry, nlohmann::json::parse(R"({"ids":["a","b"],"last_used":"a","other":7})"));
  // An empty object counts as a registry, and both members are created.
  EXPECT_EQ(with_live_agent(nlohmann::json::object(), "c"),
            nlohmann::json::parse(R"({"ids":["c"],"last_used":"c"})"));
}

TEST(Registry, RefusesWhatIsNotARegistry) {
  for (const char* text : {R"([1,2])", R"({"ids":"a"})", R"("x")"}) {
    EXPECT_THROW(with_live_agent(nlohmann::json::parse(text), "a"), Error) << text;
  }
}

TEST(Registry, UpdatesTheFileAndLeavesABrokenOneAlone) {
  testing::Sandbox sandbox;
  const auto paths = sandbox.paths("a");
  // No registry file exists in a new sandbox, so this call has to create it.
  register_live_agent(paths);
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(paths.registry_file)),
            nlohmann::json::parse(R"({"ids":["a"],"last_used":"a"})"));

  testing::write_file(paths.registry_file, "{not json");
  try {
    register_live_agent(paths);
    FAIL() << "a broken registry was replaced";
  } catch (const Error& error) {
    EXPECT_EQ(error.what(), "registry " + paths.registry_file.string() +
                                ": it is not valid JSON; left unchanged");
  }
  EXPECT_EQ(testing::read_file(paths.registry_file), "{not json");
}

// A registry of up to 16 MiB is read and updated; a larger one is refused and left as it is.
TEST(Registry, TakesARegistryOfExactly16MiBAndRefusesOneByteMore) {
  testing::Sandbox sandbox;
  const auto paths = sandbox.paths("a");
  // write_file creates no directories and reports no failure, so without this the oversized input
  // would silently never exist.
  std::filesystem::create_directories(paths.registry_file.parent_path());
  const std::string registry = R"({"ids":[],"last_used":""})";
  // Trailing spaces are legal JSON whitespace: the 25 bytes of registry plus 16777191 spaces make
  // exactly 16777216 bytes.
  const std::string largest = registry + std::string(16UL * 1024 * 1024 - registry.size(), ' ');
  testing::write_file(paths.registry_file, largest);
  register_live_agent(paths);
  EXPECT_EQ(testing::read_file(paths.registry_file), R"({"ids":["a"],"last_used":"a"})"
                                                     "\n");

  testing::write_file(paths.registry_file, largest + " ");
  try {
    register_live_agent(paths);
    FAIL() << "a registry over 16 MiB was read";
  } catch (const Error& error) {
    EXPECT_EQ(error.what(), "registry " + paths.registry_file.string() + ": " +
                                paths.registry_file.string() +
                                " is larger than 16777216 bytes; left unchanged");
  }
  // An update would have shrunk the file to one short line, so the size alone shows that it was
  // left as it was.
  EXPECT_EQ(testing::read_file(paths.registry_file).size(), 16UL * 1024 * 1024 + 1);
}

}  // namespace
}  // namespace trell
