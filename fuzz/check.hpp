// How a fuzz target reports a broken property: it names the property, shows the input's size and
// aborts, so that libFuzzer saves the input as a crash artifact.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline void require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
  }
}

}  // namespace fuzz
