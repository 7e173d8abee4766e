// Fuzzes trell's own text helpers: its UTF-8 check, which decides whether a drop is consumed,
// agrees with the plain reference decoder; markup escaping leaves no markup character raw and
// reads back exactly; a write time of any second a file system can hold formats as ISO 8601.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "markup_reference.hpp"
#include "text.hpp"
#include "utf8_reference.hpp"

namespace {

bool is_iso8601_second(const std::string& stamp) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (stamp.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (shape[i] == 'd' ? !digit : stamp[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// libFuzzer calls its entry point by this fixed name.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // From 1970 to the last second of the year 9999.
  const auto seconds = provider.ConsumeIntegralInRange<std::int64_t>(0, 253402300799);
  fuzz::require(is_iso8601_second(trell::iso8601_utc(seconds)), "a write time is ISO 8601");
  const std::string bytes = provider.ConsumeRemainingBytesAsString();
  fuzz::require(trell::is_valid_utf8(bytes) == fuzz::is_well_formed(bytes),
                "trell's UTF-8 check agrees with the reference");
  fuzz::require(fuzz::unescape_markup(trell::escape_markup(bytes)) == bytes,
                "escaped markup reads back exactly");
  return 0;
}
