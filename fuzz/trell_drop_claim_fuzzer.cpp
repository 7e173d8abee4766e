// Fuzzes how trell takes a drop file of any content from a real directory. Valid UTF-8 of at most
// 1 MiB is claimed whole (the drop leaves its name, its text is read exactly); anything else is
// refused with a warning and left untouched. A claim let go uncommitted puts the drop back byte for
// byte, and a committed, finished claim leaves the directory empty.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "check.hpp"
#include "drops.hpp"
#include "platform/temp_dir.hpp"
#include "utf8_reference.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* agent = "fuzz-agent";
constexpr trell::DropKind commune[] = {trell::DropKind::commune};

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::size_t entries_in(const fs::path& directory) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory), {}));
}

std::vector<trell::Claim> claim(const trell::DropDir& dir, std::ostringstream& warnings) {
  return trell::claim_drops(dir, agent, commune, trell::Destination::spool, warnings);
}

void check_claimed(const trell::DropDir& dir, const fs::path& drop, const std::string& bytes) {
  std::ostringstream warnings;
  {
    const std::vector<trell::Claim> claims = claim(dir, warnings);
    fuzz::require(claims.size() == 1 && claims[0].drop().body == bytes,
                  "a valid drop is claimed once, its text read exactly");
    fuzz::require(claims[0].drop().file_name == drop.filename(), "the claim knows its drop");
    fuzz::require(!fs::exists(drop) && entries_in(dir.path()) == 1,
                  "a claimed drop leaves its name for one claim");
  }
  fuzz::require(read_file(drop) == bytes && entries_in(dir.path()) == 1,
                "an uncommitted claim puts the drop back as it was");
  std::vector<trell::Claim> claims = claim(dir, warnings);
  fuzz::require(claims.size() == 1, "a put-back drop is claimed again");
  claims[0].mark_committed();
  claims[0].finish();
  fuzz::require(entries_in(dir.path()) == 0, "a finished claim leaves nothing");
}

void check_refused(const trell::DropDir& dir, const fs::path& drop, const std::string& bytes) {
  std::ostringstream warnings;
  fuzz::require(claim(dir, warnings).empty(),
                "a drop that is not UTF-8 or is over 1 MiB is not claimed");
  fuzz::require(warnings.str().find(drop.string()) != std::string::npos,
                "a refusal names the drop");
  fuzz::require(read_file(drop) == bytes && entries_in(dir.path()) == 1,
                "a refused drop is left as it was");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const platform::TempDir home = platform::TempDir::create();
  const fs::path drop = home.path() / (std::string(agent) + "-commune.md");
  write_file(drop, bytes);
  const auto dir = trell::DropDir::open(home.path());
  fuzz::require(dir.has_value(), "the drop directory opens");
  if (bytes.size() <= 1024UL * 1024 && fuzz::is_well_formed(bytes)) {
    check_claimed(*dir, drop, bytes);
  } else {
    check_refused(*dir, drop, bytes);
  }
  return 0;
}
