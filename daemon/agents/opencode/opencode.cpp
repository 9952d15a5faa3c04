#include "agents/opencode/opencode.h"

#include "agents/transcript/counts.h"
#include "base/files.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/unicode.h"

namespace orvane::agents {

OpenCodeAgent::OpenCodeAgent()
    : HeadlessAgent({.bin = "opencode",
                     .label = "opencode",
                     .vendor = "SST",
                     .install_script = "https://opencode.ai/install",
                     .resume_flag = "--session"}) {}

Path OpenCodeDBPath() {
  const Path data = GetEnv("XDG_DATA_HOME");
  return JoinPath(data.empty() ? HomeDir() / ".local/share" : data, "opencode/opencode.db");
}

int64_t OpenCodeSessionUpdated(const Path& database, const std::string& session_id) {
  const auto info = Stat(database);
  if (!info) ThrowErrno("stat {}", database);
  if (!info->is_regular()) throw Error("opencode: {} is not a regular file", database);

  sqlite::Database db(database, {.read_only = true, .busy_timeout = 500ms});
  const auto updated = Wrapping("opencode", [&] {
    return db.QueryValue<int64_t>("SELECT time_updated FROM session WHERE id = ? AND time_updated IS NOT NULL",
                                  session_id);
  });
  if (!updated) throw Error::System(ENOENT, "opencode: session " + session_id);
  return *updated;
}

std::string OpenCodeAgent::ResolveSessionID(const std::string& cwd, int /*pid*/) const {
  const Path database = OpenCodeDBPath();
  const auto info = Stat(database);
  if (!info || !info->is_regular()) return {};
  sqlite::Database db(database, {.read_only = true, .busy_timeout = 500ms});
  // A sub-agent's session has a parent; the window's conversation is the one that it forked from.
  return Wrapping("opencode",
                  [&] {
                    return db.QueryValue<std::string>(
                        "SELECT id FROM session WHERE directory = ? AND parent_id IS NULL AND time_archived IS NULL "
                        "ORDER BY time_updated DESC LIMIT 1",
                        cwd);
                  })
      .value_or("");
}

namespace {

// Of the folder's conversations, those that changed last, and of each the user's latest prompts, from the text parts of
// its latest messages of the user: enough for windows opened at once in one folder, and bounded for a folder of
// thousands.
constexpr int kRecentConversations = 8, kRecentUserMessages = 8, kRecentParts = 16;
constexpr size_t kRecentPrompts = 4;

// The user's own words of a message: its text parts, without those that opencode adds itself. Only the user's latest
// messages are looked at, newest first through the index of a session's messages by time, and of their parts only the
// texts are taken out: a tool's output, or a file, however large, is never read.
Strings promptsOf(sqlite::Database& db, const std::string& session_id) {
  const Strings texts = db.QueryAll([](const sqlite::Row& row) { return row.Text(0); },
                                    "SELECT json_extract(p.data, '$.text') FROM "
                                    "(SELECT id, time_created FROM message WHERE session_id = ? "
                                    "AND CASE WHEN json_valid(data) THEN json_extract(data, '$.role') = 'user' END "
                                    "ORDER BY time_created DESC, id DESC LIMIT ?) m "
                                    "JOIN part p ON p.message_id = m.id "
                                    "WHERE CASE WHEN json_valid(p.data) THEN json_extract(p.data, '$.type') = 'text' "
                                    "AND NOT coalesce(json_extract(p.data, '$.synthetic'), 0) END "
                                    "ORDER BY m.time_created DESC, m.id DESC, p.id LIMIT ?",
                                    session_id, kRecentUserMessages, kRecentParts);
  Strings prompts;
  for (const std::string& text : texts) {
    if (prompts.size() == kRecentPrompts) break;
    if (!IsBlank(text)) prompts.push_back(RepairUtf8(text));
  }
  return prompts;
}

}  // namespace

std::vector<Agent::Written> OpenCodeAgent::RecentPrompts(const std::string& cwd) const {
  const Path database = OpenCodeDBPath();
  const auto info = Stat(database);
  if (!info || !info->is_regular()) return {};
  sqlite::Database db(database, {.read_only = true, .busy_timeout = 500ms});
  std::vector<Written> written;
  for (std::string& id : Wrapping("opencode", [&] {
         return db.QueryAll(
             [](const sqlite::Row& row) { return row.Text(0); },
             "SELECT id FROM session WHERE directory = ? AND parent_id IS NULL AND time_archived IS NULL "
             "ORDER BY time_updated DESC LIMIT ?",
             cwd, kRecentConversations);
       })) {
    Strings prompts;
    Try([&] { prompts = promptsOf(db, id); });  // a database of another version may lack the tables
    written.push_back({std::move(id), std::move(prompts)});
  }
  return written;
}

std::optional<Time> OpenCodeAgent::ConversationChanged(const std::string&, const std::string& session_id) const {
  std::optional<Time> changed;
  Try([&] { changed = FromUnixMs(OpenCodeSessionUpdated(OpenCodeDBPath(), session_id)); });
  return changed;
}

OpenCodeUsage OpenCodeUsageSince(const Path& database, const std::string& session_id, int64_t since_ms) {
  OpenCodeUsage usage;
  const auto info = Stat(database);
  if (!info || !info->is_regular()) return usage;
  sqlite::Database db(database, {.read_only = true, .busy_timeout = 500ms});
  const Strings answers = Wrapping("opencode", [&] {
    return db.QueryAll([](const sqlite::Row& row) { return row.Text(0); },
                       "SELECT data FROM message WHERE session_id = ? AND time_created >= ?", session_id, since_ms);
  });
  for (const std::string& data : answers) {
    const json::Value message = json::DecodeLoosely(data);
    if (message["role"].AsString() != "assistant") continue;
    const json::Value& tokens = message["tokens"];
    usage.input = Sum({usage.input, tokens["input"].AsInt()});
    usage.output = Sum({usage.output, tokens["output"].AsInt(), tokens["reasoning"].AsInt()});
    usage.cache_read = Sum({usage.cache_read, tokens["cache"]["read"].AsInt()});
    usage.cache_write = Sum({usage.cache_write, tokens["cache"]["write"].AsInt()});
    if (const double cost = message["cost"].AsDouble(); std::isfinite(cost)) usage.cost_usd += cost;
    ++usage.messages;
  }
  return usage;
}

}  // namespace orvane::agents
