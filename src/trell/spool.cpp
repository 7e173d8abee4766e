// Opens and writes the spool with bound parameters only, in WAL mode with a busy timeout so that
// the agent reading it and several writers can meet.
#include "spool.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "error.hpp"
#include "exit_status.hpp"
#include "files.hpp"
#include "text.hpp"

namespace trell {
namespace {

constexpr int busy_timeout_ms = 5000;

// `claim_key` makes the insert idempotent per drop; AUTOINCREMENT keeps ids ascending in arrival
// order even after rows are removed.
constexpr const char* schema =
    "CREATE TABLE IF NOT EXISTS messages ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " body TEXT NOT NULL,"
    " delivered INTEGER NOT NULL DEFAULT 0,"
    " claim_key TEXT UNIQUE,"
    " created_at TEXT NOT NULL)";

// A listener asks for the undelivered messages at every scan, and the agent marks messages
// delivered as it takes them, so nearly every row is delivered: this index holds only the
// undelivered ones and keeps that question as cheap with ten thousand delivered rows as with
// none. A spool made before the index existed gets it when it is next opened.
constexpr const char* undelivered_index =
    "CREATE INDEX IF NOT EXISTS messages_undelivered ON messages (id) WHERE delivered = 0";

struct Finalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

// Binds `text` without a copy (a null destructor): every caller steps the statement while the
// text is still alive.
int bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  return sqlite3_bind_text64(statement, index, text.data(), text.size(), nullptr, SQLITE_UTF8);
}

}  // namespace

std::string file_drop_event_body(const Drop& drop, std::string_view agent_id) {
  return fmt::format(
      "<trell_event type=\"file_drop\" kind=\"{}\" agent=\"{}\" file=\"{}\" written=\"{}\">{}"
      "</trell_event>",
      kind_name(drop.kind), escape_markup(agent_id), escape_markup(drop.file_name),
      iso8601_utc(drop.written_at), escape_markup(drop.body));
}

void Spool::Closer::operator()(sqlite3* db) const noexcept {
  sqlite3_close(db);
}

Spool Spool::open(const std::filesystem::path& db, bool create) {
  struct stat info {};
  const bool exists = ::stat(db.c_str(), &info) == 0;
  if (!exists && !create) {
    throw Error(exit_no_spool, "no spool at " + db.string() + "; run with --setup to create it");
  }
  if (create) {
    make_private_dirs(db.parent_path());
  }
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
                    SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
  const int opened = sqlite3_open_v2(db.c_str(), &raw, flags, nullptr);
  Spool spool(std::unique_ptr<sqlite3, Closer>(raw), db);
  if (opened != SQLITE_OK) {
    spool.fail("cannot open");
  }
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  spool.execute("PRAGMA journal_mode=WAL");
  spool.execute("PRAGMA synchronous=FULL");
  spool.execute(schema);
  spool.execute(undelivered_index);
  spool.require_writable();
  return spool;
}

void Spool::fail(const std::string& what) const {
  const char* reason = db_ ? sqlite3_errmsg(db_.get()) : "out of memory";
  throw Error(exit_failure, fmt::format("spool {}: {}: {}", path_.string(), what, reason));
}

void Spool::require_writable() {
  if (sqlite3_db_readonly(db_.get(), "main") != 0) {
    throw Error(
        exit_failure,
        fmt::format("spool {}: cannot write: it could only be opened for reading", path_.string()));
  }
  if (sqlite3_exec(db_.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail("cannot write");
  }
  execute("ROLLBACK");
}

void Spool::execute(const char* sql) {
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(sql);
  }
}

bool Spool::add_event(std::string_view drop_key, std::string_view body) {
  sqlite3_stmt* raw = nullptr;
  const char* sql =
      "INSERT OR IGNORE INTO messages (body, delivered, claim_key, created_at)"
      " VALUES (?1, 0, ?2, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))";
  if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
    fail("cannot prepare");
  }
  const Statement statement(raw);
  if (bind_text(raw, 1, body) != SQLITE_OK || bind_text(raw, 2, drop_key) != SQLITE_OK) {
    fail("cannot bind the event");
  }
  if (sqlite3_step(raw) != SQLITE_DONE) {
    fail("cannot add the event");
  }
  return sqlite3_changes(db_.get()) > 0;
}

// The condition is the index's own, word for word, so that SQLite reads messages_undelivered.
const char* const undelivered_query =
    "SELECT id, body FROM messages WHERE delivered = 0 AND id > ?1 ORDER BY id";

std::vector<SpoolMessage> Spool::undelivered_after(std::int64_t after_id) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), undelivered_query, -1, &raw, nullptr) != SQLITE_OK) {
    fail("cannot prepare");
  }
  const Statement statement(raw);
  sqlite3_bind_int64(raw, 1, after_id);
  std::vector<SpoolMessage> messages;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    messages.push_back({sqlite3_column_int64(raw, 0), text ? text : ""});
  }
  if (step != SQLITE_DONE) {
    fail("cannot read messages");
  }
  return messages;
}

}  // namespace trell
