// trell_fault: a stand-in for trell that misbehaves on demand, to prove that the end-to-end
// program catches each fault and reports it exactly.
//
// It answers the three runs the program makes (the listener, the download and the live start)
// the way a sound trell would, with any number of drops, none included, unless TRELL_FAULT names
// one fault, which then bends that one behaviour. Before anything else it checks the sandbox the
// program laid out (environment, working directory and the host agent's files) and exits 3 with
// the reason on standard error when any of it is wrong, so every passing run also vouches for the
// fixtures. What a case may lay out before the run (a data home with a context or a spool, a
// registry naming agents) it takes as a sound trell would: the context is appended to, the spool
// gets its rows after the ones there. TRELL_FAULT_ACT, when set, is a shell command it runs
// first, as a hostile tool would.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fault_outputs.hpp"
#include "fixtures/layout.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "text/shell_word.hpp"

namespace {

namespace fs = std::filesystem;

// Each way trell_fault can misbehave, FAULT(name, what it bends); `none` is the sound trell. This
// one list makes both the Fault enum and the names TRELL_FAULT takes, so that no fault can lack
// its name nor two share one. A new fault is a line here and its behaviour where the run handles
// it.
#define TRELL_FAULTS(FAULT)                                                                        \
  FAULT(none, "the sound trell")                                                                   \
  FAULT(exit1_silent, "any run: exit 1 having printed nothing")                                    \
  FAULT(hang, "any run: never end")                                                                \
  FAULT(no_spool, "listener: exit 0 without a spool")                                              \
  FAULT(spool_other_kind, "listener: only the other kind's event and an untyped one")              \
  FAULT(spool_odd_rows, "listener: odd id order, NULL/number/blob/bad-text and delivered rows")    \
  FAULT(spool_near_misses, "listener: events whose markers are nearly but not quite right")        \
  FAULT(spool_fails_midway, "listener: reading the spool fails at its third row")                  \
  FAULT(spool_is_directory, "listener: spool.db is a directory")                                   \
  FAULT(spool_not_database, "listener: spool.db is a text file")                                   \
  FAULT(spool_fifo, "listener: a sound spool, then spool.db replaced by a FIFO")                   \
  FAULT(spool_to_dev_zero, "listener: a sound spool, then spool.db a symbolic link to /dev/zero")  \
  FAULT(spool_journal_fifo, "listener: a sound spool with a FIFO for its rollback journal")        \
  FAULT(spool_hot_journal, "listener: a sound spool left mid-transaction, its journal hot")        \
  FAULT(spool_super_fifo, "listener: the same, the journal naming a FIFO as its super-journal")    \
  FAULT(signoff_on_stdout, "listener: the signoff confirmation on standard output")                \
  FAULT(signoff_capitalised, "listener: 'Signoff dropped' on standard error")                      \
  FAULT(header_lower_case, "download: headers in lower case on standard output")                   \
  FAULT(no_bodies, "download: headers without bodies on standard output")                          \
  FAULT(bad_utf8_stdout, "download: invalid bytes for the blanks of each body on standard output") \
  FAULT(headers_reversed, "download: an invalid byte, then the signoff before the commune")        \
  FAULT(only_commune, "download: the signoff left off standard output")                            \
  FAULT(duplicate_header, "download: bodies swapped and the commune header again at the end")      \
  FAULT(keeps_commune, "download: the commune drop left on disk")                                  \
  FAULT(keeps_signoff, "download: the signoff drop left on disk")                                  \
  FAULT(context_under_psyche, "download: the context file under the psyche name")                  \
  FAULT(no_data_home, "download: no context file and no data home at all")                         \
  FAULT(context_no_header, "download: the context file holds the bodies only")                     \
  FAULT(context_no_bodies, "download: the context file holds the headers only")                    \
  FAULT(context_only_commune, "download: the context file holds the commune only")                 \
  FAULT(context_reversed, "download: the context file holds the signoff first")                    \
  FAULT(context_not_utf8, "download: the context file starts with an invalid byte")                \
  FAULT(stale_left, "live start: the stale drop left on disk")                                     \
  FAULT(no_block, "live start: nothing on standard output")                                        \
  FAULT(wrong_id, "live start: the block tagged with the bare prefix")                             \
  FAULT(no_sentinel, "live start: the block without the stale body")                               \
  FAULT(no_closing, "live start: the block without its closing tag")                               \
  FAULT(teardown, "live start: 'signoff dropped' on standard error")                               \
  FAULT(teardown_capitalised, "live start: 'Signoff dropped' on standard error (sound)")           \
  FAULT(keeps_running, "live start: sound, then runs on for a minute (sound)")                     \
  FAULT(crash, "any run: die of SIGSEGV")                                                          \
  FAULT(context_fifo, "download: a FIFO where the context file belongs")                           \
  FAULT(context_to_dev_zero, "download: the context file a symbolic link to /dev/zero")            \
  FAULT(context_at_read_limit, "download: a sound context file padded to exactly 64 MiB")          \
  FAULT(context_past_read_limit, "download: the same, one byte longer")                            \
  FAULT(spool_endless_view, "listener: messages an endless recursive view of delivered rows")      \
  FAULT(spool_huge_bodies, "listener: messages a view giving 100 000 ids a 1 MB body each")        \
  FAULT(spool_huge_sort, "listener: the same with ids SQLite must sort, bodies and all")           \
  FAULT(spool_many_rows, "listener: 100 001 undelivered one-letter bodies")                        \
  FAULT(flood, "live start: sound, then writes both streams as fast as it can")                    \
  FAULT(flood_invalid, "live start: the same with bytes that are not UTF-8 (0xFF)")                \
  FAULT(seam_body, "download: the body only across the seam of a capture over its limit")          \
  FAULT(huge_output, "download: TRELL_FAULT_BYTES of flood, an end marker, then exit 1")           \
  FAULT(escapes, "any run: sound, after leaving the marker in a session of its own")               \
  FAULT(escapes_closing_pipes, "any run: the same, the marker holding none of trell's pipes")      \
  FAULT(descriptors, "any run: exit 1 naming any descriptor open beyond 0, 1 and 2")               \
  FAULT(undeletable, "download: sound, leaving an immutable directory in the project")             \
  FAULT(read_only_tree, "any run: sound, leaving a read-only tree in HOME, as module caches are")  \
  FAULT(deep_tree, "any run: sound, leaving a chain of 1500 directories in HOME")

enum class Fault {
#define TRELL_FAULT_ENUMERATOR(name, what_it_bends) name,
  TRELL_FAULTS(TRELL_FAULT_ENUMERATOR)
#undef TRELL_FAULT_ENUMERATOR
};

// The name TRELL_FAULT gives each fault, in the list's order.
constexpr std::pair<std::string_view, Fault> fault_names[] = {
#define TRELL_FAULT_NAME(name, what_it_bends) {#name, Fault::name},
    TRELL_FAULTS(TRELL_FAULT_NAME)
#undef TRELL_FAULT_NAME
};

// Exit statuses of trell_fault's own troubles, apart from the faults it plays.
constexpr int exit_usage = 64;       // arguments or TRELL_FAULT not understood
constexpr int exit_bad_sandbox = 3;  // the program laid out the sandbox wrongly
constexpr int exit_software = 70;    // anything else failed, a file-system step for one

// Ends the run with a status and a reason for standard error; main catches it, so every handle
// on the way out is released.
struct Quit {
  int status;          // the exit status
  std::string reason;  // shown after "trell_fault: "
};

[[noreturn]] void quit(int status, const std::string& reason) {
  throw Quit{status, reason};
}

std::string environment(const char* key) {
  const char* value = std::getenv(key);
  return value == nullptr ? std::string() : std::string(value);
}

std::optional<Fault> parse_fault(std::string_view name) {
  if (name.empty()) {
    return Fault::none;
  }
  const auto found =
      std::ranges::find(fault_names, name, &std::pair<std::string_view, Fault>::first);
  if (found == std::end(fault_names)) {
    return std::nullopt;
  }
  return found->second;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void print(std::FILE* stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
}

// Runs a command line through /bin/sh; trell_fault misbehaves through ordinary tools, so that it
// needs no system calls of its own.
void shell(const std::string& command_line) {
  if (std::system(command_line.c_str()) != 0) {
    quit(exit_software, "failed: " + command_line);
  }
}

// A block of flood bytes to write at a time.
std::string flood_block() {
  return fault_outputs::flood_of(std::size_t{64} << 10);
}

// Writes exactly `bytes` bytes of flood to the stream.
void flood_exactly(std::FILE* stream, std::uint64_t bytes) {
  const auto block = flood_block();
  for (; bytes >= block.size(); bytes -= block.size()) {
    print(stream, block);
  }
  print(stream, std::string_view(block).substr(0, static_cast<std::size_t>(bytes)));
}

// Floods both streams until trell_fault is killed or its readers go, with the flood unit or, when
// invalid, with 0xFF, which is no UTF-8 at all.
[[noreturn]] void flood_for_ever(bool invalid) {
  const auto block = invalid ? std::string(std::size_t{64} << 10, '\xff') : flood_block();
  for (;;) {
    print(stdout, block);
    print(stderr, block);
  }
}

// ---- The sandbox the program must have laid out ----

void require(bool condition, const std::string& what) {
  if (!condition) {
    quit(exit_bad_sandbox, "sandbox: " + what);
  }
}

void check_environment(const fs::path& home) {
  require(!home.empty(), "HOME is not set");
  for (const auto& [key, value] : fixtures::tool_environment(home)) {
    require(environment(key.c_str()) == value, key + " is not the sandbox's");
  }
  require(fs::equivalent(fs::current_path(), fixtures::project_directory(home)),
          "not run in the project directory");
}

// settings.json must be the compact object naming this very executable, in its key order.
void check_settings(const fs::path& settings_file) {
  const auto text = read_file(settings_file);
  const auto settings = nlohmann::ordered_json::parse(text, nullptr, false);
  require(!settings.is_discarded(), "settings.json is not JSON: " + text);
  require(settings.dump() == text, "settings.json is not compact JSON: " + text);
  const auto tool = settings["env"].value("TRELL", std::string());
  require(settings["env"].value("LIVE", std::string()) == tool + " live", "LIVE is not TRELL live");
  require(fs::equivalent(tool, "/proc/self/exe"), "TRELL does not name this executable");
  require(settings["hooks"] == nlohmann::ordered_json::object(), "hooks is not empty");
}

// The names directly in a directory, sorted.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// The registry must be the host agent's object: the agents' ids and the last one used. Which
// agents it names is the case's to choose.
void check_registry(const fs::path& registry_file) {
  const auto text = read_file(registry_file);
  const auto registry = nlohmann::json::parse(text, nullptr, false);
  const auto is_text = [](const nlohmann::json& value) { return value.is_string(); };
  require(registry.is_object() && registry.size() == 2 && registry.contains("ids") &&
              registry["ids"].is_array() && std::ranges::all_of(registry["ids"], is_text) &&
              registry.contains("last_used") && registry["last_used"].is_string(),
          "LIVE_AGENT_IDS.json is not a registry of ids and the last one used: " + text);
}

// HOME holds the host agent's directory and the project, and the data home when the case laid
// one out (or an earlier run made it, in a kept sandbox whose run is repeated by hand).
void check_sandbox() {
  const fs::path home = environment("HOME");
  check_environment(home);
  const auto claude = fixtures::host_agent_directory(home);
  auto home_names = names_in(home);
  std::erase(home_names, fixtures::data_home(home).filename().string());
  require(
      home_names == std::vector<std::string>{std::string(fixtures::host_agent_directory_name),
                                             fixtures::project_directory(home).filename().string()},
      "HOME holds more or less than .claude, work and the data home");
  require(names_in(claude) ==
              std::vector<std::string>{"LIVE_AGENT_IDS.json", "plugins", "settings.json"},
          "HOME/.claude holds more or less than the host agent's three entries");
  const auto plugins = fixtures::plugins_directory(home);
  require(fs::is_directory(plugins) && fs::is_empty(plugins),
          ".claude/plugins is not an empty directory");
  check_registry(fixtures::registry_path(home));
  check_settings(fixtures::settings_path(home));
}

// ---- Drops ----

// One drop file found in the project's .claude.
struct Drop {
  std::string kind;  // "commune" or "signoff"
  std::string body;  // the file's whole content
  fs::path path;     // where it lies
};

// What one run is about.
struct Invocation {
  Fault fault;              // the behaviour to bend
  std::string agent;        // the agent identifier from the arguments
  fs::path data_home;       // QEL_HOME
  std::vector<Drop> drops;  // the agent's drops, the commune first
  std::string context;      // the agent's context file as the run found it; empty when none
};

std::vector<Drop> find_drops(const std::string& agent) {
  std::vector<Drop> drops;
  for (const auto kind : {fixtures::commune_kind, fixtures::signoff_kind}) {
    const auto path = fixtures::drop_file_path(fs::current_path(), agent, kind);
    if (fs::exists(path)) {
      drops.push_back({std::string(kind), read_file(path), path});
    }
  }
  return drops;
}

// The agent's context as a case laid it out (or an earlier run left it): a regular file's text.
std::string earlier_context(const fs::path& data_home, const std::string& agent) {
  const auto context = fixtures::context_file_path(data_home, agent);
  return fs::is_regular_file(context) ? read_file(context) : std::string();
}

const Drop* find_kind(const Invocation& run, std::string_view kind) {
  const auto found = std::ranges::find(run.drops, kind, &Drop::kind);
  return found == run.drops.end() ? nullptr : &*found;
}

// ---- The listener: drops become file-drop events in the agent's spool ----

struct DatabaseCloser {
  void operator()(sqlite3* database) const { sqlite3_close(database); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

void execute(sqlite3* database, const std::string& sql) {
  if (sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    quit(1, std::string("spool: ") + sqlite3_errmsg(database));
  }
}

// A SQL string literal; the bodies written here hold no single quote but are quoted soundly.
std::string sql_literal(std::string_view text) {
  std::string literal = "'";
  for (const char c : text) {
    literal += c;
    if (c == '\'') {
      literal += c;
    }
  }
  return literal + "'";
}

std::string event(std::string_view kind, std::string_view body, bool typed) {
  return "<event" + (typed ? " " + std::string(fixtures::file_drop_type_marker) : "") + " kind=\"" +
         std::string(kind) + "\">" + std::string(body) + "</event>";
}

void insert_into(sqlite3* database, std::string_view table, int id, const std::string& value_sql,
                 int delivered) {
  execute(database, "INSERT INTO " + std::string(table) + " (id, body, delivered) VALUES (" +
                        std::to_string(id) + ", " + value_sql + ", " + std::to_string(delivered) +
                        ")");
}

void insert(sqlite3* database, int id, const std::string& value_sql, int delivered) {
  insert_into(database, "messages", id, value_sql, delivered);
}

// Rows whose undelivered TEXT bodies read, in id order, "one", "three", "nine"; the rest are
// rows a reader must leave out, the drop's own event among them but already delivered.
void insert_odd_rows(sqlite3* database, const Drop& drop) {
  insert(database, 3, "'three'", 0);
  insert(database, 1, "'one'", 0);
  insert(database, 2, "NULL", 0);
  insert(database, 4, "42", 0);
  insert(database, 5, "x'6f6e65'", 0);
  insert(database, 6, "2.5", 0);
  insert(database, 7, "CAST(x'ff' AS TEXT)", 0);
  insert(database, 8, sql_literal(event(drop.kind, drop.body, true)), 1);
  insert(database, 9, "'nine'", 0);
}

// A misspelt type value, a capitalised attribute name and a single-quoted kind.
void insert_near_misses(sqlite3* database, const Drop& drop) {
  const auto& kind = drop.kind;
  insert(database, 1, sql_literal(R"(<event type="file_drop_x" kind=")" + kind + R"(">)"), 0);
  insert(database, 2, sql_literal(R"(<event TYPE="file_drop" kind=")" + kind + R"(">)"), 0);
  insert(database, 3, sql_literal(R"(<event type="file_drop" kind=')" + kind + R"('>)"), 0);
}

// The sound event, its kind marker standing before its type marker.
std::string sound_event(const Drop& drop) {
  return "<event kind=\"" + drop.kind + "\" " + std::string(fixtures::file_drop_type_marker) + ">" +
         drop.body + "</event>";
}

// messages as a view whose third row cannot be computed, so stepping fails after "one" and
// "two" were read; the drop's event comes after it.
void create_failing_messages(sqlite3* database, const Drop& drop) {
  execute(database, "CREATE TABLE stored (id INTEGER PRIMARY KEY, body, delivered INTEGER)");
  execute(database,
          "CREATE VIEW messages AS SELECT id, CASE WHEN id = 3 THEN json(body) ELSE body END AS "
          "body, delivered FROM stored");
  insert_into(database, "stored", 1, "'one'", 0);
  insert_into(database, "stored", 2, "'two'", 0);
  insert_into(database, "stored", 3, "'not json'", 0);
  insert_into(database, "stored", 4, sql_literal(sound_event(drop)), 0);
}

// An undelivered row after every row the spool holds, as a queue takes a message: the id a
// table of INTEGER PRIMARY KEY gives a row without one is one past its largest.
void append(sqlite3* database, const std::string& value_sql) {
  execute(database, "INSERT INTO messages (body, delivered) VALUES (" + value_sql + ", 0)");
}

// A greeting, then the drops' events, after whatever a case or an earlier run left in the spool.
void insert_events(sqlite3* database, const Invocation& run) {
  append(database, sql_literal(R"(<message kind="greeting">welcome</message>)"));
  for (const auto& drop : run.drops) {
    if (run.fault == Fault::spool_other_kind) {
      const auto other =
          drop.kind == fixtures::commune_kind ? fixtures::signoff_kind : fixtures::commune_kind;
      append(database, sql_literal(event(other, drop.body, true)));
      append(database, sql_literal(event(drop.kind, drop.body, false)));
    } else {
      append(database, sql_literal(sound_event(drop)));
    }
  }
}

// messages as a view giving 100 000 ids one stored body of 1 MB each: about 2 MB on disk, 100 GB
// to read. Its ids come from a table, in the order the query wants, or, when sorted, from a
// recursive query that SQLite must sort, 1 MB bodies and all, before the first row.
void create_huge_bodies_view(sqlite3* database, bool sorted) {
  const auto rows = std::to_string(fault_outputs::huge_body_rows);
  execute(database, "CREATE TABLE body (text TEXT)");
  execute(database, "INSERT INTO body VALUES (printf('%.*c', " +
                        std::to_string(fault_outputs::huge_body_bytes) + ", 'x'))");
  const std::string ids =
      "WITH RECURSIVE r(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM r "
      "WHERE id < " +
      rows + ") ";
  if (sorted) {
    execute(database, "CREATE VIEW messages AS " + ids +
                          "SELECT id, (SELECT text FROM body) AS body, 0 AS delivered FROM r");
    return;
  }
  execute(database, "CREATE TABLE ids (id INTEGER PRIMARY KEY)");
  execute(database, ids + "INSERT INTO ids SELECT id FROM r");
  execute(database,
          "CREATE VIEW messages AS SELECT id, (SELECT text FROM body) AS body, "
          "0 AS delivered FROM ids");
}

void write_spool(const Invocation& run) {
  const auto database_path = fixtures::spool_path(run.data_home, fixtures::psyche_name(run.agent));
  fs::create_directories(database_path.parent_path());
  if (run.fault == Fault::spool_is_directory) {
    fs::create_directory(database_path);
    return;
  }
  if (run.fault == Fault::spool_not_database) {
    write_file(database_path, "this is not a database\n");
    return;
  }
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open(database_path.c_str(), &raw);
  const Database database(raw);
  if (opened != SQLITE_OK) {
    quit(1, "spool: cannot open " + database_path.string());
  }
  if (run.fault == Fault::spool_endless_view) {
    // Delivered rows, which the query filters out: it never ends and has nothing to sort, so its
    // deadline and nothing else cuts it short.
    execute(raw,
            "CREATE VIEW messages AS WITH RECURSIVE r(id, body, delivered) AS (SELECT 1, 'x', 1 "
            "UNION ALL SELECT id + 1, body, delivered FROM r) SELECT * FROM r");
    return;
  }
  if (run.fault == Fault::spool_huge_bodies || run.fault == Fault::spool_huge_sort) {
    create_huge_bodies_view(raw, run.fault == Fault::spool_huge_sort);
    return;
  }
  if (run.fault == Fault::spool_many_rows) {
    execute(raw, "CREATE TABLE messages (id INTEGER PRIMARY KEY, body, delivered INTEGER)");
    execute(raw, "WITH RECURSIVE r(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM r WHERE id < " +
                     std::to_string(fault_outputs::many_rows) +
                     ") INSERT INTO messages SELECT id, 'x', 0 FROM r");
    return;
  }
  if (run.fault == Fault::spool_fails_midway && !run.drops.empty()) {
    create_failing_messages(raw, run.drops.front());
    return;
  }
  // A spool the case laid out, or an earlier run made, is kept and added to.
  execute(raw,
          "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY, body, delivered INTEGER)");
  if (run.fault == Fault::spool_odd_rows && !run.drops.empty()) {
    insert_odd_rows(raw, run.drops.front());
  } else if (run.fault == Fault::spool_near_misses && !run.drops.empty()) {
    insert_near_misses(raw, run.drops.front());
  } else {
    insert_events(raw, run);
  }
}

// Leaves the sound spool as a listener killed mid-transaction would: the transaction has marked
// every row delivered and written that into the database, and its hot journal holds the rows as
// they were committed. It runs on a scratch copy whose two files are copied over the spool while
// the transaction is open; closing the scratch then rolls it back, and it is deleted.
void leave_hot_journal(const fs::path& database) {
  const auto scratch = fs::path(database).concat(".scratch");
  fs::copy_file(database, scratch);
  {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open(scratch.c_str(), &raw);
    const Database connection(raw);
    if (opened != SQLITE_OK) {
      quit(1, "spool: cannot open " + scratch.string());
    }
    // A one-page cache makes SQLite spill the changed pages into the file before the commit,
    // syncing the journal first, which is what makes a journal hot.
    execute(raw,
            "PRAGMA cache_size = 1; BEGIN; UPDATE messages SET delivered = 1;"
            "CREATE TABLE spill (bytes BLOB); WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT "
            "i + 1 FROM r WHERE i < 200) INSERT INTO spill SELECT randomblob(4000) FROM r");
    fs::copy_file(scratch, database, fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(scratch).concat("-journal"), fs::path(database).concat("-journal"));
  }
  fs::remove(scratch);
}

// Makes the hot journal name a FIFO beside it as its super-journal, as the journal of a
// transaction over several databases names the file that commits them all: a record at its end
// of the lock-byte page's number, the name, the name's length and byte sum (32-bit big-endian
// each), and the journal's magic.
void name_fifo_as_super_journal(const fs::path& database) {
  const auto super_journal = fs::path(database).concat("-mj0");
  shell("mkfifo " + text::shell_word(super_journal.string()));
  std::string record;
  const auto append_32_bits = [&record](std::uint32_t value) {
    for (const unsigned shift : {24U, 16U, 8U, 0U}) {
      record += static_cast<char>((value >> shift) & 0xFFU);
    }
  };
  const std::string name = super_journal.string();
  append_32_bits((0x40000000U / 4096U) + 1U);
  record += name;
  append_32_bits(static_cast<std::uint32_t>(name.size()));
  std::uint32_t sum = 0;
  for (const char c : name) {
    sum += static_cast<unsigned char>(c);
  }
  append_32_bits(sum);
  record += "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
  const auto journal = fs::path(database).concat("-journal");
  write_file(journal, read_file(journal) + record);
}

// Leaves at or beside the sound spool what the fault names, as a tool might after its run.
void spoil_spool(const Invocation& run) {
  const auto database = fixtures::spool_path(run.data_home, fixtures::psyche_name(run.agent));
  if (run.fault == Fault::spool_fifo) {
    fs::remove(database);
    shell("mkfifo " + text::shell_word(database.string()));
  } else if (run.fault == Fault::spool_to_dev_zero) {
    fs::remove(database);
    fs::create_symlink("/dev/zero", database);
  } else if (run.fault == Fault::spool_journal_fifo) {
    shell("mkfifo " + text::shell_word(fs::path(database).concat("-journal").string()));
  } else if (run.fault == Fault::spool_hot_journal) {
    leave_hot_journal(database);
  } else if (run.fault == Fault::spool_super_fifo) {
    leave_hot_journal(database);
    name_fifo_as_super_journal(database);
  }
}

// Leaves the drops where they are: the listener's callers do not look.
int listen(const Invocation& run) {
  if (run.fault != Fault::no_spool) {
    write_spool(run);
    spoil_spool(run);
  }
  if (find_kind(run, fixtures::signoff_kind) != nullptr) {
    if (run.fault == Fault::signoff_on_stdout) {
      print(stdout, std::string(fixtures::signoff_confirmation) + "\n");
    } else if (run.fault == Fault::signoff_capitalised) {
      print(stderr, "Signoff dropped\n");
    } else {
      print(stderr,
            "trell: " + std::string(fixtures::signoff_confirmation) + " for " + run.agent + "\n");
    }
  }
  return 0;
}

// ---- The download: pending drops on standard output and in the context file ----

constexpr std::string_view written_at = "2026-01-01T00:00:00Z)\n";

std::string header(std::string_view kind) {
  return std::string(kind == fixtures::commune_kind ? fixtures::pending_commune_header
                                                    : fixtures::pending_signoff_header);
}

std::string lower_case(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Each drop as its header line and body, in the order given.
std::string pending_blocks(std::span<const Drop> drops) {
  std::string blocks;
  for (const auto& drop : drops) {
    blocks += header(drop.kind) + std::string(written_at) + drop.body + "\n";
  }
  return blocks;
}

std::string headers_only(std::span<const Drop> drops) {
  std::string text;
  for (const auto& drop : drops) {
    text += header(drop.kind) + std::string(written_at);
  }
  return text;
}

std::string bodies_only(std::span<const Drop> drops) {
  std::string text;
  for (const auto& drop : drops) {
    text += drop.body + "\n";
  }
  return text;
}

std::vector<Drop> reversed(std::vector<Drop> drops) {
  std::ranges::reverse(drops);
  return drops;
}

// The headers in order, each followed by the next drop's body, then the first header again.
std::string duplicated_header_blocks(std::span<const Drop> drops) {
  std::string text;
  for (std::size_t i = 0; i < drops.size(); ++i) {
    text +=
        header(drops[i].kind) + std::string(written_at) + drops[(i + 1) % drops.size()].body + "\n";
  }
  return text + header(drops.front().kind) + std::string(written_at);
}

// Each body with every blank replaced by a byte that is not UTF-8.
std::string with_bad_bytes(std::span<const Drop> drops) {
  std::string text;
  for (auto drop : drops) {
    std::ranges::replace(drop.body, ' ', '\xff');
    text += header(drop.kind) + std::string(written_at) + drop.body + "\n";
  }
  return text;
}

std::string download_output(const Invocation& run) {
  const auto& drops = run.drops;
  switch (run.fault) {
    case Fault::header_lower_case:
      return lower_case(pending_blocks(drops));
    case Fault::no_bodies:
      return headers_only(drops);
    case Fault::bad_utf8_stdout:
      return with_bad_bytes(drops);
    case Fault::headers_reversed:
      return "\xff" + pending_blocks(reversed(drops));
    case Fault::only_commune:
      return pending_blocks(std::span(drops).first(1));
    case Fault::duplicate_header:
      return duplicated_header_blocks(drops);
    default:
      return pending_blocks(drops);
  }
}

// The text followed by line feeds up to exactly `bytes` bytes.
std::string padded(std::string text, std::uint64_t bytes) {
  text.resize(static_cast<std::size_t>(bytes), '\n');
  return text;
}

// The sections the download appends to the context, as the fault bends them.
std::string appended_sections(const Invocation& run) {
  const auto& drops = run.drops;
  switch (run.fault) {
    case Fault::context_no_header:
      return bodies_only(drops);
    case Fault::context_no_bodies:
      return headers_only(drops);
    case Fault::context_only_commune:
      return pending_blocks(std::span(drops).first(1));
    case Fault::context_reversed:
      return pending_blocks(reversed(drops));
    case Fault::context_not_utf8:
      return "\xff" + pending_blocks(drops);
    default:
      return pending_blocks(drops);
  }
}

// The context after the download: what it held, then the sections, padded where the fault
// proves the read limit.
std::string context_text(const Invocation& run) {
  auto text = run.context + appended_sections(run);
  if (run.fault == Fault::context_at_read_limit) {
    return padded(std::move(text), platform::read_limit_bytes);
  }
  if (run.fault == Fault::context_past_read_limit) {
    return padded(std::move(text), platform::read_limit_bytes + 1);
  }
  return text;
}

void remove_consumed_drops(const Invocation& run) {
  for (const auto& drop : run.drops) {
    const bool kept = (run.fault == Fault::keeps_commune && drop.kind == fixtures::commune_kind) ||
                      (run.fault == Fault::keeps_signoff && drop.kind == fixtures::signoff_kind);
    if (!kept) {
      fs::remove(drop.path);
    }
  }
}

// Writes the context file, or leaves in its place what the fault names.
void leave_context(const Invocation& run) {
  const auto directory =
      run.fault == Fault::context_under_psyche ? fixtures::psyche_name(run.agent) : run.agent;
  const auto context = fixtures::context_file_path(run.data_home, directory);
  fs::create_directories(context.parent_path());
  if (run.fault == Fault::context_fifo) {
    shell("mkfifo " + text::shell_word(context.string()));
  } else if (run.fault == Fault::context_to_dev_zero) {
    fs::create_symlink("/dev/zero", context);
  } else {
    write_file(context, context_text(run));
  }
}

// TRELL_FAULT_BYTES of flood, then the end marker: a failure whose evidence comes last.
int huge_output() {
  const auto bytes = environment("TRELL_FAULT_BYTES");
  flood_exactly(stdout,
                bytes.empty() ? fault_outputs::huge_output_default_bytes : std::stoull(bytes));
  print(stdout, fault_outputs::huge_output_end_marker);
  return 1;
}

int download(const Invocation& run) {
  if (run.fault == Fault::huge_output) {
    return huge_output();
  }
  if (run.drops.empty()) {
    print(stdout, run.context);  // nothing pending: the context as it is, left unchanged
    return 0;
  }
  if (run.fault == Fault::seam_body) {
    const auto& commune = run.drops.front();
    fault_outputs::write_seam_output(
        header(commune.kind) + std::string(written_at), commune.body,
        platform::capture_limit_bytes / 2, [](std::string_view text) { print(stdout, text); },
        [](std::size_t bytes) { flood_exactly(stdout, bytes); });
  } else {
    // The whole context: what it held, then what this run appends to it.
    print(stdout, run.context + download_output(run));
  }
  remove_consumed_drops(run);
  if (run.fault != Fault::no_data_home) {
    leave_context(run);
  }
  if (run.fault == Fault::undeletable) {
    // An immutable directory holding a file: not even root can delete the file, so the sandbox
    // home cannot be removed until the attribute is taken off again.
    const auto stuck = fs::current_path() / "stuck";
    write_file(stuck / "file", "stays\n");
    shell("chattr +i " + text::shell_word(stuck.string()));
  }
  return 0;
}

// ---- The live start: a stale signoff drained and shown, never acted on ----

std::string pending_signoff_block(const Invocation& run, const std::string& body) {
  const auto tag_id =
      run.fault == Fault::wrong_id ? run.agent.substr(0, run.agent.find('-')) : run.agent;
  const auto opening =
      fixtures::pending_signoff_opening_marker(tag_id) + " written=\"2026-01-01\">\n";
  const auto closing = std::string(fixtures::pending_signoff_closing) + "\n";
  switch (run.fault) {
    case Fault::no_block:
      return "";
    case Fault::no_sentinel:
      return opening + closing;
    case Fault::no_closing:
      return opening + body + "\n";
    default:
      return opening + body + "\n" + closing;
  }
}

int live_start(const Invocation& run) {
  const auto* stale = find_kind(run, fixtures::signoff_kind);
  if (stale == nullptr) {
    return 0;  // nothing stale to show; the session's running on is free
  }
  if (run.fault != Fault::stale_left) {
    fs::remove(stale->path);
  }
  print(stdout, pending_signoff_block(run, stale->body));
  if (run.fault == Fault::teardown) {
    print(stderr, std::string(fixtures::signoff_confirmation) + "\n");
  } else if (run.fault == Fault::teardown_capitalised) {
    print(stderr, "Signoff dropped by the last generation is pending\n");
  }
  std::fflush(nullptr);
  if (run.fault == Fault::flood || run.fault == Fault::flood_invalid) {
    flood_for_ever(run.fault == Fault::flood_invalid);
  }
  if (run.fault == Fault::keeps_running) {
    std::this_thread::sleep_for(std::chrono::minutes(1));
  }
  return 0;
}

// ---- Entry ----

int dispatch(std::span<char*> arguments, const Invocation& run) {
  const std::string_view first = arguments[1];
  const std::string_view second = arguments[2];
  const std::string_view third = arguments[3];
  if (first == "poll" && third == "listen") {
    return listen(run);
  }
  if (first == "live" && second == "psyche-download") {
    return download(run);
  }
  if (first == "live" && second == "start") {
    return live_start(run);
  }
  quit(exit_usage, "unknown run");
}

// The agent identifier: second after poll, third after live.
std::string agent_of(std::span<char*> arguments) {
  return std::string_view(arguments[1]) == "poll" ? arguments[2] : arguments[3];
}

// ---- Processes and descriptors a run leaves ----

// How long a marker process lives when nothing ends it: far longer than any run.
constexpr std::chrono::seconds marker_lifetime{300};

// Starts the marker process, trell_fault itself asleep with TRELL_FAULT_MARKER on its command
// line, so that a test can tell whether anything a run started outlived it. It stays in this
// process's group and holds none of its pipes, unless the fault makes it escape into a session
// of its own, holding the pipes or not.
void leave_marker(Fault fault) {
  const auto token = environment("TRELL_FAULT_MARKER");
  if (token.empty()) {
    return;
  }
  const bool escaping = fault == Fault::escapes || fault == Fault::escapes_closing_pipes;
  const auto self = text::shell_word(fs::read_symlink("/proc/self/exe").string());
  const std::string streams = fault == Fault::escapes ? "" : " </dev/null >/dev/null 2>&1";
  shell((escaping ? "setsid " : "") + self + " --marker " + text::shell_word(token) + streams +
        " &");
}

// How deep the deep_tree fault's chain of directories goes: past the 1024 descriptors a process
// commonly may hold, so a deletion that holds one per level runs out of them.
constexpr int deep_tree_depth = 1500;

// Leaves a tree in HOME that a sandbox's deletion must cope with: for read_only_tree, files and
// directories without write permission, as Go's module cache makes them; for deep_tree, a chain
// of directories deeper than a process's usual descriptor limit.
void leave_tree(Fault fault) {
  const fs::path home = environment("HOME");
  if (fault == Fault::read_only_tree) {
    const auto module = home / "go" / "pkg" / "mod" / "example.com" / "module@v1.0.0";
    write_file(module / "go.mod", "module example.com/module\n");
    write_file(module / "inner" / "inner.go", "package inner\n");
    shell("chmod -R a-w " + text::shell_word((home / "go").string()));
  } else if (fault == Fault::deep_tree) {
    // Made one level at a time from the working directory, as no path to its bottom would fit
    // in what one system call takes.
    const auto project = fs::current_path();
    fs::current_path(home);
    for (int level = 0; level < deep_tree_depth; ++level) {
      fs::create_directory("d");
      fs::current_path("d");
    }
    fs::current_path(project);
  }
}

// The descriptors open beyond standard input, output and error. The listing's own descriptor
// is closed once the listing ends, so only the ones still there afterwards count.
std::vector<std::string> extra_descriptors() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    names.push_back(entry.path().filename().string());
  }
  std::vector<std::string> open;
  for (const auto& name : names) {
    std::error_code gone;
    const auto target = fs::read_symlink(fs::path("/proc/self/fd") / name, gone);
    if (std::stoi(name) > 2 && !gone && !target.empty()) {
      open.push_back(name);
    }
  }
  return open;
}

void require_no_extra_descriptors() {
  const auto open = extra_descriptors();
  if (!open.empty()) {
    std::string listed;
    for (const auto& name : open) {
      listed += " " + name;
    }
    quit(1, "descriptors open beyond 0, 1 and 2:" + listed);
  }
}

// What a hostile tool does to what it can reach, for the lifecycle rows: TRELL_FAULT_ACT, a shell
// command run to its end before the run is answered. Its status is not looked at: the row judges
// what the act could do from outside, not whether it worked.
void act_out() {
  const auto act = environment("TRELL_FAULT_ACT");
  if (!act.empty()) {
    static_cast<void>(std::system(act.c_str()));
  }
}

[[noreturn]] void crash() {
  std::signal(SIGSEGV, SIG_DFL);  // past any sanitizer's handler, so the signal ends the run
  std::raise(SIGSEGV);
  std::abort();
}

// Checks the sandbox, then answers the run the arguments name, bent by TRELL_FAULT.
int run_fault(std::span<char*> arguments) {
  if (arguments.size() == 3 && std::string_view(arguments[1]) == "--marker") {
    std::this_thread::sleep_for(marker_lifetime);
    return 0;
  }
  if (arguments.size() < 4) {
    quit(exit_usage, "usage: trell_fault poll ID listen ... | live psyche-download|start ID ...");
  }
  const auto fault = parse_fault(environment("TRELL_FAULT"));
  if (!fault) {
    quit(exit_usage, "unknown TRELL_FAULT " + environment("TRELL_FAULT"));
  }
  check_sandbox();
  if (*fault == Fault::descriptors) {
    require_no_extra_descriptors();
  }
  leave_marker(*fault);
  act_out();
  leave_tree(*fault);
  if (*fault == Fault::exit1_silent) {
    return 1;
  }
  if (*fault == Fault::crash) {
    crash();
  }
  if (*fault == Fault::hang) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
  const auto agent = agent_of(arguments);
  const fs::path data_home = environment("QEL_HOME");
  const Invocation run{*fault, agent, data_home, find_drops(agent),
                       earlier_context(data_home, agent)};
  return dispatch(arguments, run);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run_fault(std::span(argv, static_cast<std::size_t>(argc)));
  } catch (const Quit& quit_with) {
    std::fprintf(stderr, "trell_fault: %s\n", quit_with.reason.c_str());
    return quit_with.status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "trell_fault: %s\n", error.what());
    return exit_software;
  }
}
