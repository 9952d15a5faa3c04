/*
 * Turns a conversation database into a Markdown file and decides when that must be done again.
 * ExportAgyConversation takes the lock on the shared export state and asks isStale whether the
 * target is out of date. If so, render reads the steps from a scratch copy and passes them in
 * order to Markdown, which collects the text. A failed attempt is remembered by the database's
 * modification time, and an existing export remains in use.
 */
#include "agents/antigravity/export.h"

#include "agents/antigravity/wire.h"
#include "agents/transcript/files.h"
#include "agents/transcript/lines.h"
#include "base/collections.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "base/sync.h"

namespace orvane::agents {
namespace {

constexpr Duration kMinInterval = 5s;
constexpr size_t kTextRunes = 8000, kThinkingRunes = 600, kArgumentsRunes = 400, kResultRunes = 1500;

// The step types that are rendered; rows of any other type add nothing.
enum StepType { kUserStep = 14, kReplyStep = 15, kErrorStep = 17, kParentStep = 101, kToolResultStep = 132 };

// Limits count characters, not bytes, after trimming: 8001 characters under a limit of 8000 keep
// 8000 and end in `[truncated 1 chars]`.
std::string cap(std::string_view text, size_t max_runes) {
  text = Trim(text);
  const std::string_view kept = FirstRunes(text, max_runes);
  if (kept.size() == text.size()) return std::string(text);
  return fmt::format("{} …[truncated {} chars]", kept, RuneCount(text) - max_runes);
}

// A fence that does not occur in `text`.
std::string fenceFor(std::string_view text) {
  std::string fence = "```";
  while (Contains(text, fence)) fence += '`';
  // Markdown closes a block at a fence at least as long as the opening one. Text with a run of
  // four backticks therefore gets five.
  return fence;
}

// Builds the document step by step. Steps must come in conversation order, because a heading is
// written when it differs from the one before.
class Markdown {
 public:
  Markdown(std::string_view id, Time now)
      : text_(fmt::format("# agy conversation {}\n\nExported by Orvane from the agy conversation database at {}. "
                          "Read-only copy; long blocks are truncated.\n",
                          id, FormatRfc3339(now))) {}

  void AddStep(int64_t type, const WireMessage& payload) {
    if (type == kUserStep) addText("User", payload.Text({19, 2}), kTextRunes);
    if (type == kReplyStep) addReply(payload.At({20}));
    if (type == kErrorStep) addText("Error", payload.Text({24, 3, 2}), kResultRunes);
    if (type == kParentStep) addText("Message from parent agent", payload.Text({114, 4, 4}), kTextRunes);
    if (type == kToolResultStep) addToolResult(payload.At({140}));
  }

  const std::string& text() const { return text_; }

 private:
  // Consecutive steps of one kind share their heading.
  void under(std::string_view heading) {
    // The exchange stores the new heading and yields the old one for the comparison. `heading_` is
    // a view, so callers must pass text that outlives this object, as the literals here do.
    if (std::exchange(heading_, heading) != heading) text_ += fmt::format("\n## {}\n\n", heading);
  }

  void addText(std::string_view heading, const std::string& text, size_t max_runes) {
    // Returns before the heading is written, so an empty step leaves no bare heading and does not
    // split a run of like steps.
    if (text.empty()) return;
    under(heading);
    text_ += cap(text, max_runes) + "\n";
  }

  void addReply(const WireMessage& reply) {
    under("Assistant");
    if (const std::string thinking = reply.Text({3}); !IsBlank(thinking)) {
      // The cut comes first, so the limit counts the original spacing. Collapsing then keeps the
      // thought in one paragraph.
      text_ += fmt::format("_Thinking:_ {}\n\n", CollapseSpaces(cap(thinking, kThinkingRunes)));
    }
    if (const std::string text = reply.Text({1}); !IsBlank(text)) text_ += cap(text, kTextRunes) + "\n\n";
    for (const WireMessage& call : reply.All(7)) {
      // Arguments may span lines; collapsed, they stay within their list item.
      text_ += fmt::format("- tool `{}`: {}\n", call.Text({2}), CollapseSpaces(cap(call.Text({3}), kArgumentsRunes)));
    }
  }

  void addToolResult(const WireMessage& result) {
    std::string summary;
    // The entries are key and value pairs; if the key occurs twice, the last one wins.
    for (const WireMessage& pair : result.All(1)) {
      if (pair.Text({1}) == "toolSummary") summary = pair.Text({2});
    }
    const std::string output = result.Text({2, 1});
    if (summary.empty() && output.empty()) return;
    under("Tool results");
    if (!summary.empty()) text_ += fmt::format("**{}**\n", CollapseSpaces(summary));
    if (output.empty()) return;
    const std::string shown = cap(output, kResultRunes);
    text_ += fmt::format("{0}text\n{1}\n{0}\n\n", fenceFor(shown), shown);
  }

  std::string text_;
  std::string_view heading_;
};

// SQLite finds a write-ahead log by this suffix, so the copy of the log must be named after the
// copy of the database.
Path walOf(const Path& database) { return database.native() + "-wal"; }

void copyFile(const Path& from, const Path& to) {
  File source = OpenTranscript(from);
  File target = File::Open(to, O_WRONLY | O_CREAT | O_TRUNC);
  Copy({}, source, target);
}

// Opening a database can write to it, so only a copy is opened.
std::string render(const Path& database, Time now) {
  const Path scratch = MakeTempDir("agy-export-");
  // Runs also when a later step throws. Being declared before `db`, it removes the directory after
  // the database is closed.
  const Cleanup remove = [&] { TryRemoveAll(scratch); };
  const Path copy = scratch / "c.db";
  copyFile(database, copy);
  // Committed steps may still lie in the log alone, and a copy without it would lack them.
  if (Exists(walOf(database))) copyFile(walOf(database), walOf(copy));

  sqlite::Database db(copy, {.wal = false, .busy_timeout = 1s});
  Markdown markdown(database.stem().native(), now);
  for (const sqlite::Row& row : db.Query("SELECT step_type, step_payload FROM steps ORDER BY idx")) {
    markdown.AddStep(row.Int(0), WireMessage(row.Text(1)));
  }
  return markdown.text();
}

bool isStale(const Path& target, const HistoryFile& database, Time now) {
  const auto exported = StampOf(target);
  if (!exported) return true;
  // A write to the log can leave the database file's own time unchanged, so the later of the two
  // counts. Without a log, the database's time stands alone.
  const Time changed = std::max(database.modified, StampOf(walOf(database.path)).value_or(database).modified);
  // For an export made at 10:00:00 and a change at 10:00:02, this turns true at 10:00:05.
  return exported->modified < changed && now - exported->modified >= kMinInterval;
}

struct Exports {
  Path directory;
  std::map<Path, Time> failed;  // the modification time of each database when its export last failed
};

Locked<Exports> lockExports() {
  static Guarded<Exports> exports;
  return exports.Lock();
}

}  // namespace

void SetTranscriptExportDir(const Path& directory) { lockExports()->directory = directory; }

Path ExportAgyConversation(const Path& database, Time now) {
  // Held until the function returns, so a call that sets the directory waits for a running export.
  const auto exports = lockExports();
  const auto source = HistoryFile::At(database);
  if (exports->directory.empty() || !source) return {};

  const Path target = exports->directory / ("agy-" + source->stem() + ".md");
  const Time* failed = Find(exports->failed, database);
  // A database that failed is left alone until its modification time differs from the remembered
  // one.
  if ((!failed || *failed != source->modified) && isStale(target, *source, now)) {
    exports->failed.erase(database);
    // The text is rendered before the write begins, and the write is atomic, so a failure leaves
    // the older export whole.
    if (const auto error = Try([&] { WriteFileAtomic(target, render(database, now), {.make_dirs = true}); })) {
      exports->failed[database] = source->modified;
      log::Warn("agy transcript: экспорт не удался", "id", source->stem(), "err", *error);
    }
  }
  return Exists(target) ? target : Path();
}

}  // namespace orvane::agents
