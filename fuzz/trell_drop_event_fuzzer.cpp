// Fuzzes the file-drop event body trell stores in the spool, built from any drop text and write
// time, for any agent id trell accepts and the drop file name made from it. The body must be one
// element whose start tag holds each attribute once, type="file_drop" and the drop's own kind among
// them, and no other element: neither the content nor any value may forge a marker, an attribute or
// a tag, and each reads back exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "check.hpp"
#include "drops.hpp"
#include "markup_reference.hpp"
#include "spool.hpp"
#include "trell_time_reference.hpp"
#include "utf8_reference.hpp"

namespace {

constexpr std::string_view open_tag = "<trell_event";
constexpr std::string_view close_tag = "</trell_event>";

// An id trell accepts: 1 to 128 characters of its alphabet, the first not '.' or '-'.
std::string fuzzed_agent(FuzzedDataProvider& provider) {
  constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-";
  std::string agent(provider.ConsumeIntegralInRange<std::size_t>(1, 128), 'a');
  for (std::size_t i = 0; i < agent.size(); ++i) {
    const std::size_t last = i == 0 ? alphabet.size() - 3 : alphabet.size() - 1;
    agent[i] = alphabet[provider.ConsumeIntegralInRange<std::size_t>(0, last)];
  }
  return agent;
}

trell::Drop fuzzed_drop(FuzzedDataProvider& provider, const std::string& agent) {
  trell::Drop drop;
  const bool signoff = provider.ConsumeBool();
  drop.kind = signoff ? trell::DropKind::signoff : trell::DropKind::commune;
  drop.written_at = provider.ConsumeIntegralInRange<std::int64_t>(0, 253402300799);
  drop.file_name = agent + (signoff ? "-signoff.md" : "-commune.md");
  drop.body = fuzz::substitute_maximal_subparts(provider.ConsumeRemainingBytesAsString());
  return drop;
}

void check_attributes(std::string_view inside, const trell::Drop& drop, const std::string& agent) {
  std::set<std::string> names;
  for (const fuzz::Attribute& attribute : fuzz::read_attributes(inside)) {
    fuzz::require(names.insert(attribute.name).second, "each attribute stands once");
    if (attribute.name == "type") {
      fuzz::require(attribute.value == "file_drop", "the event is a file drop");
    } else if (attribute.name == "kind") {
      const char* kind = drop.kind == trell::DropKind::signoff ? "signoff" : "commune";
      fuzz::require(attribute.value == kind, "the kind is the drop's");
    } else if (attribute.name == "agent") {
      fuzz::require(attribute.value == agent, "the agent reads back exactly");
    } else if (attribute.name == "file") {
      fuzz::require(attribute.value == drop.file_name, "the file name reads back exactly");
    } else if (attribute.name == "written") {
      fuzz::require(attribute.value == fuzz::iso8601_reference(drop.written_at),
                    "the write time is the drop's, as an ISO 8601 UTC stamp");
    }
  }
  for (const char* name : {"type", "kind", "agent", "file", "written"}) {
    fuzz::require(names.contains(name), "every attribute of an event is there");
  }
}

void check_event(const std::string& event, const trell::Drop& drop, const std::string& agent) {
  fuzz::require(event.starts_with(open_tag) && event.ends_with(close_tag), "one element");
  fuzz::require(fuzz::count_of(event, "<") == 2 && fuzz::count_of(event, ">") == 2,
                "no tag but the element's own two");
  fuzz::require(
      fuzz::count_of(event, "type=\"file_drop\"") == 1 && fuzz::count_of(event, "kind=\"") == 1,
      "one file-drop marker and one kind");
  const std::size_t tag_end = event.find('>');
  check_attributes(std::string_view(event).substr(open_tag.size(), tag_end - open_tag.size()), drop,
                   agent);
  const std::size_t content_end = event.size() - close_tag.size();
  fuzz::require(fuzz::unescape_markup(std::string_view(event).substr(
                    tag_end + 1, content_end - tag_end - 1)) == drop.body,
                "the content reads back as the drop's text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string agent = fuzzed_agent(provider);
  const trell::Drop drop = fuzzed_drop(provider, agent);
  check_event(trell::file_drop_event_body(drop, agent), drop, agent);
  return 0;
}
