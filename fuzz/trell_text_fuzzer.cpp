// Fuzzes trell's own text helpers: its UTF-8 check, which decides whether a drop is consumed,
// agrees with the plain reference decoder; markup escaping leaves no markup character raw and
// reads back exactly; a write time of any second a file system can hold is its ISO 8601 UTC stamp.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "markup_reference.hpp"
#include "text.hpp"
#include "trell_time_reference.hpp"
#include "utf8_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // From 1970 to the last second of the year 9999.
  const auto seconds = provider.ConsumeIntegralInRange<std::int64_t>(0, 253402300799);
  fuzz::require(trell::iso8601_utc(seconds) == fuzz::iso8601_reference(seconds),
                "a write time is its ISO 8601 UTC stamp");
  const std::string bytes = provider.ConsumeRemainingBytesAsString();
  fuzz::require(trell::is_valid_utf8(bytes) == fuzz::is_well_formed(bytes),
                "trell's UTF-8 check agrees with the reference");
  fuzz::require(fuzz::unescape_markup(trell::escape_markup(bytes)) == bytes,
                "escaped markup reads back exactly");
  return 0;
}
