// A delivery into the spool that dies, without any cleanup, right after it has claimed agent a's
// drops, or right after it has also committed their events: what a run killed at one of those
// two points leaves for the next run. It exits 0 when it claimed both kinds.
//
// Usage: trell_claim_and_die DROP_DIR SPOOL_DB [commit]
#include <array>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "drops.hpp"
#include "spool.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    return 2;
  }
  constexpr std::array both_kinds{trell::DropKind::commune, trell::DropKind::signoff};
  const auto dir = trell::DropDir::open(argv[1]);
  if (!dir) {
    return 1;
  }
  std::ostringstream warnings;
  auto claims = trell::claim_drops(*dir, "a", both_kinds, trell::Destination::spool, warnings);
  if (argc > 3 && std::string_view(argv[3]) == "commit") {
    trell::Spool spool = trell::Spool::open(argv[2], true);
    for (const auto& claim : claims) {
      spool.add_event(claim.drop().key, claim.drop().body);
    }
  }
  // Ends without destructors, so that the claims stay as a killed run leaves them.
  std::_Exit(claims.size() == 2 ? 0 : 1);
}
