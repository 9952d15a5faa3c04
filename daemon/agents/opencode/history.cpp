/*
 * Lists the conversations in opencode's SQLite database and reads their messages. ListSessions and
 * HistoryFiles both draw on conversations(); HistoryFiles gives each conversation a path of the
 * form database#id, which ReadHistory takes apart again. Sizes and offsets here count messages,
 * not bytes. Nothing is held between calls: each opens the database anew.
 */
#include "agents/opencode/opencode.h"
#include "base/files.h"
#include "base/json.h"
#include "base/sqlite.h"

namespace orvane::agents {
namespace {

// opencode names a conversation so until it has found a title.
constexpr std::string_view kUntitled = "New session - ";

struct Conversation {
  std::string id, cwd, title;
  int64_t updated_ms = 0, messages = 0;
};

// Read-only, and waiting a little while opencode writes. Null when there is no database.
std::optional<sqlite::Database> open(const Path& database) {
  const auto info = Stat(database);
  if (!info || !info->is_regular()) return std::nullopt;
  return std::optional<sqlite::Database>(std::in_place, database,
                                         sqlite::Options{.read_only = true, .busy_timeout = 500ms});
}

std::vector<Conversation> conversations(const Path& database) {
  std::vector<Conversation> all;
  // An error on the way leaves the list empty, because it is assigned only once the whole query
  // has succeeded.
  Try([&] {
    auto db = open(database);
    if (!db) return;
    all = db->QueryAll(
        [](const sqlite::Row& row) {
          Conversation conversation;
          // The arguments follow the order of the SELECT's columns; the last one is the subquery's
          // count.
          row.Scan(conversation.id, conversation.cwd, conversation.title, conversation.updated_ms,
                   conversation.messages);
          return conversation;
        },
        R"(SELECT id, directory, title, time_updated, (SELECT count(*) FROM message WHERE session_id = session.id)
           FROM session WHERE parent_id IS NULL AND time_archived IS NULL ORDER BY id)");
  });
  return all;
}

// "New session - 2026-12-30" gives an empty title, which ReadHistory then does not emit.
std::string titleOf(const Conversation& conversation) {
  return conversation.title.starts_with(kUntitled) ? "" : conversation.title;
}

}  // namespace

std::vector<SessionInfo> OpenCodeAgent::ListSessions() const {
  std::vector<SessionInfo> sessions;
  // Finding the database's path throws without a home directory; that too ends in an empty list.
  Try([&] {
    for (const Conversation& conversation : conversations(OpenCodeDBPath())) {
      sessions.push_back(
          {conversation.id, conversation.cwd, FromUnixMs(conversation.updated_ms), titleOf(conversation)});
    }
  });
  return sessions;
}

std::vector<HistoryFile> OpenCodeAgent::HistoryFiles() const {
  std::vector<HistoryFile> files;
  Try([&] {
    const Path database = OpenCodeDBPath();
    for (const Conversation& conversation : conversations(database)) {
      if (conversation.messages == 0) continue;
      HistoryFile file;
      // No such file exists on disk: the part after the # only tells ReadHistory which session to
      // read.
      file.path = database.native() + "#" + conversation.id;
      file.size = conversation.messages;
      file.modified = FromUnixMs(conversation.updated_ms);
      files.push_back(std::move(file));
    }
  });
  return files;
}

// Emits the conversation's messages from the `offset`-th on, up to one that the model is still writing.
uint64_t OpenCodeAgent::ReadHistory(const Path& path, uint64_t offset, const HistorySink& emit) const {
  const std::string& name = path.native();
  // The last # counts, since the folder's name may hold one too: "/a#b/opencode.db#ses_1" splits
  // before "ses_1".
  const size_t mark = name.rfind('#');
  if (mark == std::string::npos) return offset;
  const std::string session_id = name.substr(mark + 1);
  auto db = open(name.substr(0, mark));
  if (!db) throw Error::System(ENOENT, "opencode: " + name.substr(0, mark));

  const auto conversation = db->QueryOne([](const sqlite::Row& row) { return std::pair(row.Text(0), row.Text(1)); },
                                         "SELECT directory, title FROM session WHERE id = ?", session_id);
  // An unknown session is no error and leaves the offset where it was, unlike a missing database,
  // which throws ENOENT.
  if (!conversation) return offset;
  // Only at the start, so that a reader who resumes does not get the session's opening record
  // twice.
  if (offset == 0) emit({.session_id = session_id, .cwd = conversation->first});

  struct Message {
    std::string id, data;
    int64_t created_ms = 0;
  };
  // The id settles the order of messages with equal times; without a fixed order the offset could
  // skip or repeat some. SQLite takes OFFSET only after a LIMIT, and -1 means no limit.
  const std::vector<Message> messages = db->QueryAll(
      [](const sqlite::Row& row) {
        return Message{row.Text(0), row.Text(1), row.Int(2)};
      },
      "SELECT id, data, time_created FROM message WHERE session_id = ? ORDER BY time_created, id LIMIT -1 OFFSET ?",
      session_id, static_cast<int64_t>(offset));
  uint64_t next = offset;
  for (const Message& message : messages) {
    const json::Value data = json::DecodeLoosely(message.data);
    const std::string& role = data["role"].AsString();
    // An answer with neither a completion time nor an error is still growing. Stopping before it
    // lets the next call start with it: from offset 2, with three more messages of which the third
    // is unfinished, the result is 4.
    if (role == "assistant" && data["time"]["completed"].AsInt() == 0 && data["error"].is_null()) break;
    // Counted ahead of the checks below, so that a message that is passed over is not read again.
    ++next;
    const auto speaker = SpeakerRole(role);
    if (!speaker) continue;
    Strings texts;
    for (const sqlite::Row& row : db->Query("SELECT data FROM part WHERE message_id = ? ORDER BY id", message.id)) {
      const json::Value part = json::DecodeLoosely(row.Text(0));
      if (part["type"].AsString() == "text" && !part["synthetic"].AsBool()) texts.push_back(part["text"].AsString());
    }
    const std::string text = Join(texts, "\n");
    if (*speaker == HistoryMessage::Role::kUser && Injected(text)) continue;
    EmitText(emit, {.session_id = session_id, .role = *speaker, .text = text, .ts = FromUnixMs(message.created_ms)});
  }
  // Emitted on every call that gets here, even without new messages, as the title may have changed
  // since.
  if (const std::string title = titleOf({.title = conversation->second}); !title.empty()) {
    emit({.session_id = session_id, .role = HistoryMessage::Role::kTitle, .text = title});
  }
  return next;
}

}  // namespace orvane::agents
