// Fuzzes the text view of captured bytes against the plain reference decoder: for any bytes the
// view is valid UTF-8, equals the reference's maximal-subpart substitution, comes back unchanged
// when the input was valid, and is its own text view; is_valid_utf8 agrees with the reference.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "text/text_view.hpp"
#include "utf8_reference.hpp"

// libFuzzer calls its entry point by this name.
extern "C" int LLVMFuzzerTestOneInput(  // NOLINT(readability-identifier-naming)
    const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string view = text::text_view(bytes);
  const bool valid = fuzz::is_well_formed(bytes);

  fuzz::require(text::is_valid_utf8(bytes) == valid, "is_valid_utf8 agrees with the reference");
  fuzz::require(fuzz::is_well_formed(view), "the text view is valid UTF-8");
  fuzz::require(view == fuzz::substitute_maximal_subparts(bytes),
                "one U+FFFD for each maximal invalid subpart");
  fuzz::require(!valid || view == bytes, "valid input comes back unchanged");
  fuzz::require(text::text_view(view) == view, "a text view is its own text view");
  return 0;
}
