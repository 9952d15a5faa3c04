/*
 * Stores sessions, their messages and how far each file was read, and keeps these in agreement.
 * IndexFile feeds a reader's messages to addRecord and saves the new offset in the same
 * transaction, so a failure leaves both as they were. On the next pass ResumeOffset compares the
 * file with the saved state and picks between reading on and starting over. A session may span
 * several files, so removing one file's messages removes the session only if no other file has
 * messages in it.
 */
#include "agents/index/store.h"

#include "agents/transcript/lines.h"
#include "base/crypto.h"

namespace orvane::agents {
namespace {

constexpr int kSchemaVersion = 2;
constexpr uint64_t kHeadBytes = 4096;
constexpr size_t kTitleRunes = 120;

enum StoredRole { kRoleUser = 1, kRoleAssistant = 2 };
// Saved in title_src and compared by size, so the order matters: a higher source outranks a lower
// one.
enum TitleSource { kNoTitle = 0, kFirstPrompt = 1, kTitleRecord = 2 };

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS sources(
  path TEXT PRIMARY KEY,
  agent TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  offset INTEGER NOT NULL,
  head TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS sessions(
  id INTEGER PRIMARY KEY,
  agent TEXT NOT NULL,
  session_id TEXT NOT NULL,
  cwd TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  title_src INTEGER NOT NULL DEFAULT 0,
  updated_ms INTEGER NOT NULL DEFAULT 0,
  UNIQUE(agent, session_id));
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY,
  session INTEGER NOT NULL,
  source TEXT NOT NULL,
  role INTEGER NOT NULL,
  ts_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS messages_source ON messages(source);
CREATE INDEX IF NOT EXISTS messages_session ON messages(session);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  text, tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');
)";

// Of the first `count` bytes, or of fewer when the file is shorter. Empty when it cannot be read.
std::string headPrint(const Path& path, uint64_t count) {
  std::string print;
  Try([&] {
    const std::string head = OpenTranscript(path).ReadAt(0, std::min(count, kHeadBytes));
    // The length really read goes in, so a later check hashes the same number of bytes. In a file
    // long enough, a count of 300 gives "300:..." and 10000 gives "4096:...".
    print = fmt::format("{}:{}", head.size(), Sha256Hex(head));
  });
  return print;
}

// What cannot be compared counts as the same.
bool sameHead(const Path& path, const std::string& stored) {
  const Halves halves = Cut(stored, ":");
  const auto count = ParseInt<uint64_t>(halves.before);
  // The file's present head is hashed over the stored length only, so appended bytes do not alter
  // the result. A stored head that is empty or does not parse passes too.
  return !halves.found || !count || IsOneOf(headPrint(path, *count), {"", stored});
}

Path databaseIn(const Path& data_dir) {
  MakeDirs(data_dir);
  return data_dir / "history.sqlite";
}

}  // namespace

uint64_t SourceState::ResumeOffset(const HistoryFile& file) const {
  // With offset 500, a file that grew to 800 bytes under the same head resumes at 500. One cut to
  // 400 bytes, or one with an older time than stored, starts at 0.
  return file.size >= offset && UnixNs(file.modified) >= mtime_ns && sameHead(file.path, head) ? offset : 0;
}

HistoryStore::HistoryStore(const Path& data_dir) : path_(databaseIn(data_dir)), db_(path_) {
  // One transaction covers all steps, so a migration that fails halfway leaves the old tables and
  // version in place.
  db_.Transaction([&] { migrate(); });
}

void HistoryStore::migrate() {
  const int version = db_.UserVersion();
  if (version == 1) {
    // The schema script skips tables that exist, so it would not add this column by itself.
    Wrapping("historyindex: migrate v1",
             [&] { db_.Script("ALTER TABLE sources ADD COLUMN head TEXT NOT NULL DEFAULT ''"); });
  } else if (version != kSchemaVersion) {
    // A new database reports version 0 and comes through here as well, with nothing to drop.
    for (const char* table : {"messages_fts", "messages", "sessions", "sources"}) {
      db_.Script(fmt::format("DROP TABLE IF EXISTS {}", table));
    }
  }
  Wrapping("historyindex: schema",
           [&] { db_.Script(fmt::format("{}PRAGMA user_version = {}", kSchema, kSchemaVersion)); });
}

std::map<std::string, SourceState> HistoryStore::LoadSources() {
  std::map<std::string, SourceState> sources;
  for (const sqlite::Row& row : db_.Query("SELECT size, mtime_ns, offset, head, path FROM sources")) {
    SourceState& state = sources[row.Text(4)];
    row.Scan(state.size, state.mtime_ns, state.offset, state.head);
  }
  return sources;
}

uint64_t HistoryStore::IndexFile(const Context& ctx, const HistorySource& source, const HistoryFile& file,
                                 uint64_t offset) {
  return db_.Transaction([&] {
    // A full reread first removes the file's old messages. `emptied` holds the sessions left
    // without any, which are dropped below unless the file names them again.
    std::vector<int64_t> emptied = offset == 0 ? deleteMessages(file.path) : std::vector<int64_t>();
    std::map<std::string, int64_t> sessions;
    const uint64_t next = source.reader->ReadHistory(file.path, offset, [&](const HistoryMessage& message) {
      // Checked at each message, so a cancellation in the middle of a long file rolls the whole
      // file back.
      ctx.Check();
      if (message.session_id.empty()) return;
      const auto [session, is_new] = sessions.try_emplace(message.session_id);
      if (is_new) {
        session->second = sessionRow(source.agent, message.session_id);
        // The session is still in the file, so its blanked row is filled again and keeps its id.
        std::erase(emptied, session->second);
      }
      addRecord(session->second, file, message);
    });
    dropSessions(emptied);
    // Size and time are those of the listing, not of the moment after the read. A file that grew
    // meanwhile therefore looks changed to the next pass, which reads on from `next`.
    db_.Exec(R"(INSERT INTO sources(path, agent, size, mtime_ns, offset, head) VALUES(?1, ?2, ?3, ?4, ?5, ?6)
                ON CONFLICT(path) DO UPDATE SET size = ?3, mtime_ns = ?4, offset = ?5, head = ?6)",
             file.path, source.agent, file.size, UnixNs(file.modified), next, headPrint(file.path, next));
    return next;
  });
}

void HistoryStore::DropSource(const Path& file) {
  db_.Transaction([&] {
    dropSessions(deleteMessages(file));
    db_.Exec("DELETE FROM sources WHERE path = ?", file);
  });
}

std::vector<int64_t> HistoryStore::deleteMessages(const Path& file) {
  // Must run before the deletions, because it finds the sessions through the very rows they
  // remove.
  const std::vector<int64_t> sole =
      db_.QueryAll([](const sqlite::Row& row) { return row.Int(0); },
                   R"(SELECT session FROM (SELECT DISTINCT session FROM messages WHERE source = ?1) AS own
         WHERE NOT EXISTS (SELECT 1 FROM messages WHERE session = own.session AND source != ?1))",
                   file);
  // The text rows go first: their ids can be looked up only while the rows in `messages` exist.
  db_.Exec("DELETE FROM messages_fts WHERE rowid IN (SELECT id FROM messages WHERE source = ?)", file);
  db_.Exec("DELETE FROM messages WHERE source = ?", file);
  for (const int64_t session : sole) {
    // Without this reset a reread could not set the title from a first prompt, nor move updated_ms
    // back, since it only ever rises.
    db_.Exec("UPDATE sessions SET cwd = '', title = '', title_src = 0, updated_ms = 0 WHERE id = ?", session);
  }
  return sole;
}

void HistoryStore::dropSessions(const std::vector<int64_t>& sessions) {
  for (const int64_t session : sessions) db_.Exec("DELETE FROM sessions WHERE id = ?", session);
}

int64_t HistoryStore::sessionRow(const std::string& agent, const std::string& session_id) {
  const auto id =
      db_.QueryValue<int64_t>("SELECT id FROM sessions WHERE agent = ? AND session_id = ?", agent, session_id);
  return id ? *id : db_.Insert("INSERT INTO sessions(agent, session_id) VALUES(?, ?)", agent, session_id);
}

void HistoryStore::addRecord(int64_t session, const HistoryFile& file, const HistoryMessage& message) {
  using enum HistoryMessage::Role;
  // A title record replaces any title, so the latest one wins. A prompt sets the title only while
  // there is none: after "fix it", then the record "Named", another prompt leaves "Named".
  const auto set_title = [&](TitleSource source, TitleSource replacing_up_to) {
    db_.Exec("UPDATE sessions SET title = ?, title_src = ? WHERE id = ? AND title_src <= ?",
             EllipsizeRunes(CollapseSpaces(message.text), kTitleRunes), source, session, replacing_up_to);
  };
  if (!message.cwd.empty()) db_.Exec("UPDATE sessions SET cwd = ? WHERE id = ?", message.cwd, session);
  if (message.role == kTitle) set_title(kTitleRecord, kTitleRecord);
  if (message.role == kUser) set_title(kFirstPrompt, kNoTitle);
  // Announcements and titles stop here. They add no searchable text and do not make the session
  // look more recent.
  if (message.role != kUser && message.role != kAssistant) return;

  // A message without a time of its own takes the file's modification time.
  const int64_t ts_ms = UnixMs(message.ts == Time() ? file.modified : message.ts);
  db_.Exec("UPDATE sessions SET updated_ms = max(updated_ms, ?) WHERE id = ?", ts_ms, session);
  const int64_t id = db_.Insert("INSERT INTO messages(session, source, role, ts_ms) VALUES(?, ?, ?, ?)", session,
                                file.path, message.role == kUser ? kRoleUser : kRoleAssistant, ts_ms);
  // The text row shares the id of its row in `messages`. Search joins the two by it, and
  // deleteMessages relies on it.
  db_.Exec("INSERT INTO messages_fts(rowid, text) VALUES(?, ?)", id, message.text);
}

}  // namespace orvane::agents
