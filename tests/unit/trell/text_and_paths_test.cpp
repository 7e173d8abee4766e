// Agent ids, home resolution and UTF-8 checks: the inputs that decide which files trell touches
// and what it is willing to consume.
#include <gtest/gtest.h>

#include "error.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace trell {
namespace {

TEST(AgentId, AcceptsOnlySafeFileNameParts) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"scan1-4242-1797730398917770594", true},
      {"A.b_c-9", true},
      {"a", true},
      {"a..b", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {".hidden", false},
      {"..", false},
      {"-flag", false},
      {"../x", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_agent_id(c.id), c.valid) << c.id;
  }
}

TEST(AgentPaths, RefusesABadIdOrAMissingHomeAsUsageErrors) {
  const Environment with_home{"/h", std::nullopt, std::nullopt};
  try {
    resolve_agent_paths(with_home, "/w", "../x");
    FAIL() << "a bad id was accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.exit_status(), 2);
    EXPECT_STREQ(error.what(),
                 "invalid agent id '../x': use 1 to 128 letters, digits, '.', '_' or '-', not "
                 "starting with '.' or '-'");
  }
  try {
    resolve_agent_paths({}, "/w", "a");
    FAIL() << "no home was accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.exit_status(), 2);
    EXPECT_STREQ(error.what(), "no home directory: set HOME (or USERPROFILE)");
  }
}

TEST(AgentPaths, FallsBackToUserprofileAndHomeDotQel) {
  const auto paths = resolve_agent_paths({std::nullopt, "/u", std::nullopt}, "/w", "a1");
  EXPECT_EQ(paths.data_home, "/u/.qel");
  EXPECT_EQ(paths.spool_db, "/u/.qel/trellery/a1-psyche/spool.db");
  EXPECT_EQ(paths.context_file, "/u/.qel/psyches/tracked/agents/a1/live_context.md");
  EXPECT_EQ(paths.registry_file, "/u/.claude/LIVE_AGENT_IDS.json");
  EXPECT_EQ(paths.drop_dir, "/w/.claude");
  EXPECT_EQ(resolve_agent_paths({"/h", "/u", "/q"}, "/w", "a1").spool_dir, "/q/trellery/a1-psyche");
}

// Every form's first and last code point, and each way to step past them: overlong forms of
// every length, surrogates, code points past U+10FFFF, lead bytes that cannot lead, missing or
// wrong continuation bytes.
TEST(Utf8, RejectsMalformedSequences) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {std::string("\0\x7f", 2), true},
      {"\xc2\x80\xdf\xbf", true},
      {"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf", true},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},
      {"\xc3", false},
      {"\xe2\x82", false},
      {"\xf0\x9f\x98", false},
      {"\xe2\x82"
       "a",
       false},
      {"\xc0\xaf", false},
      {"\xc0\x80", false},
      {"\xc1\xbf", false},
      {"\xe0\x80\xaf", false},
      {"\xe0\x9f\xbf", false},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xf0\x80\x80\x80", false},
      {"\xed\xa0\x80", false},
      {"\xed\xbf\xbf", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false},
      {"\xf7\xbf\xbf\xbf", false},
      {"\xf8\x88\x80\x80\x80", false},
      {"\xfc\x84\x80\x80\x80\x80", false},
      {"\xfe", false},
      {"\xff", false},
      {"\x80", false},
      {"a\x80", false},
      {"\xc3\x28", false},
      {"\xe2\x28\xa1", false},
      {"\xf0\x9f\x28\x80", false},
      {"\xf0\x9f\x98\x28", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
  }
}

// A drop's write time in its stamps: the edges of a day, leap days (2000 has one, 2100 none),
// and the last second of the year 9999.
TEST(Iso8601Utc, StampsEachSecondInUtc) {
  const struct {
    std::int64_t seconds;
    const char* stamp;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {59, "1970-01-01T00:00:59Z"},
      {86399, "1970-01-01T23:59:59Z"},      {951782400, "2000-02-29T00:00:00Z"},
      {4107542399, "2100-02-28T23:59:59Z"}, {4107542400, "2100-03-01T00:00:00Z"},
      {1797730398, "2026-12-20T01:33:18Z"}, {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso8601_utc(c.seconds), c.stamp) << c.seconds;
  }
}

// Markup escaping turns every character that could open, close or quote markup into an entity,
// an entity too (so it reads back as itself), and leaves everything else byte for byte.
TEST(EscapeMarkup, EscapesEveryMarkupCharacterAndNothingElse) {
  const struct {
    std::string text;
    std::string escaped;       // by escape_markup
    std::string text_escaped;  // by escape_markup_text, which keeps quotes
  } cases[] = {
      {"", "", ""},
      {"plain \xc3\xa9 \t\n", "plain \xc3\xa9 \t\n", "plain \xc3\xa9 \t\n"},
      {"<a b=\"c\" d='e'>&</a>", "&lt;a b=&quot;c&quot; d=&apos;e&apos;&gt;&amp;&lt;/a&gt;",
       "&lt;a b=\"c\" d='e'&gt;&amp;&lt;/a&gt;"},
      {"&amp;&lt;", "&amp;amp;&amp;lt;", "&amp;amp;&amp;lt;"},
      {std::string("\0\xff", 2), std::string("\0\xff", 2), std::string("\0\xff", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_markup(c.text), c.escaped) << c.text;
    EXPECT_EQ(escape_markup_text(c.text), c.text_escaped) << c.text;
  }
}

}  // namespace
}  // namespace trell
