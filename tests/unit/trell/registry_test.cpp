// The live-agent registry: an id is added once and becomes last_used; a file that is not a
// registry is never overwritten.
#include "registry.hpp"

#include <gtest/gtest.h>

#include "error.hpp"
#include "sandbox.hpp"

namespace trell {
namespace {

TEST(Registry, AddsAnIdOnceAndRecordsTheLastUsed) {
  auto registry = nlohmann::json::parse(R"({"ids":[],"last_used":"","other":7})");
  registry = with_live_agent(registry, "a");
  registry = with_live_agent(registry, "b");
  registry = with_live_agent(registry, "a");
  EXPECT_EQ(registry, nlohmann::json::parse(R"({"ids":["a","b"],"last_used":"a","other":7})"));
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
  register_live_agent(paths);
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(paths.registry_file)),
            nlohmann::json::parse(R"({"ids":["a"],"last_used":"a"})"));

  testing::write_file(paths.registry_file, "{not json");
  EXPECT_THROW(register_live_agent(paths), Error);
  EXPECT_EQ(testing::read_file(paths.registry_file), "{not json");
}

}  // namespace
}  // namespace trell
