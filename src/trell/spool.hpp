// The agent's spool: an SQLite database of messages that the host agent takes in arrival order.
// trell only adds messages (file-drop events) and reads which are undelivered; marking them
// delivered belongs to the agent. Each event carries the key of the drop it came from, so that
// finishing the same claim twice adds it once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drops.hpp"

// The SQLite connection, known here only by name so that no user of the spool sees SQLite.
struct sqlite3;

namespace trell {

// The event body of a drop: one element whose attributes carry type="file_drop", the kind, the
// agent, the file name and the write time, and whose content is the drop's text. Every value is
// escaped, so no text in a drop can add an attribute or an element.
std::string file_drop_event_body(const Drop& drop, std::string_view agent_id);

// The question a listener asks at every scan: the undelivered messages above an id (?1), in
// arrival order. Its condition is the undelivered index's own, so that SQLite reads that index
// and not every row the spool ever held; a test pins the plan SQLite makes of it.
extern const char* const undelivered_query;

// A message read back from the spool.
struct SpoolMessage {
  std::int64_t id = 0;  // its place in arrival order
  std::string body;     // its body as stored
};

// One connection to a spool, closed when the object goes.
class Spool {
 public:
  // Opens the spool at `db`; with `create` a missing spool (and its private directory) is made,
  // without it a missing spool is a exit_no_spool error.
  static Spool open(const std::filesystem::path& db, bool create);

  // Adds an undelivered message unless one with `drop_key` is there already; true when added.
  // The insert is committed durably before it returns.
  bool add_event(std::string_view drop_key, std::string_view body);

  // The undelivered messages whose id is above `after_id`, in arrival order.
  std::vector<SpoolMessage> undelivered_after(std::int64_t after_id);

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  Spool(std::unique_ptr<sqlite3, Closer> db, std::filesystem::path path)
      : db_(std::move(db)), path_(std::move(path)) {}

  // SQLite falls back to reading a spool whose file or journal it cannot open for writing, and
  // says so only at the first insert, by when a drop has been claimed for it: this finds it out
  // (the file opened read-only, or no write transaction to be had) before any drop is touched.
  void require_writable();
  void execute(const char* sql);
  [[noreturn]] void fail(const std::string& what) const;

  std::unique_ptr<sqlite3, Closer> db_;  // the open connection
  std::filesystem::path path_;           // the database file, for messages
};

}  // namespace trell
