/*
 * Finds a conversation's transcript on disk and replays it as chat events. A first pass notes
 * where each distinct record lies, a second reads back just the records to be shown and feeds them
 * in file order to an Importer. The Importer keeps at most one open turn: a prompt or a compaction
 * closes it, and so does the end of the input. Times come from the records, and the latest one
 * seen stands in where a record has none.
 */
#include "chat/claude/import.h"

#include <unordered_set>

#include "agents/agent.h"
#include "base/files.h"
#include "base/log.h"
#include "chat/claude/record.h"
#include "chat/claude/translator.h"
#include "chat/files.h"

namespace orvane::chat::claude {
namespace {

// A turn that more records may still join.
struct OpenTurn {
  std::string id, stop_reason = "end_turn";
  Translator translator;
  std::map<std::string, Usage> usage_by_message;  // each record of a message repeats it, updated
  Strings tool_call_ids;
};

// Gathers records into turns.
class Importer {
 public:
  // `now_ms_` is set first because emit() stamps events with it. `latest_ms_` moves only at the
  // end, so a turn closed by a new prompt ends at the time of its own last record, not at that of
  // the prompt.
  void Add(const Record& record) {
    now_ms_ = timeOf(record);
    switch (record.kind) {
      case Record::kPrompt:
        openTurn(record.uuid);
        emit({UserMessage{record.prompt}});
        break;
      case Record::kInterrupt:
        // Only marks the turn, which stays open for later records. Without an open turn there is
        // nothing to cancel.
        if (turn_) turn_->stop_reason = "cancelled";
        break;
      case Record::kAssistant:
      case Record::kResults:
        addMessage(record);
        break;
      case Record::kCompaction:
        closeTurn();
        const json::Value counts = json::DecodeLoosely(record.compaction.text);
        emit(
            {.payload = CompactionNotice(counts["preTokens"].AsInt(), counts["postTokens"].AsInt()), .imported = true});
    }
    latest_ms_ = std::max(latest_ms_, now_ms_);
  }

  void MarkShortenedBefore(const Record& record) {
    events_.push_back(
        {.payload = Notice{"info", std::string(kOlderHistoryNotShown)}, .at_ms = timeOf(record), .imported = true});
  }

  Events Finish() {
    closeTurn();
    return std::move(events_);
  }

 private:
  // A record without a readable timestamp takes the latest time seen so far, which is 0 before the
  // first.
  int64_t timeOf(const Record& record) const {
    const auto time = ParseRfc3339(record.timestamp);
    return time ? UnixMs(*time) : latest_ms_;
  }

  void emit(Event event, int64_t earlier_by_ms = 0) {
    event.turn_id = turn_ ? turn_->id : "";
    event.at_ms = now_ms_ - earlier_by_ms;
    events_.push_back(std::move(event));
  }

  void addMessage(const Record& record) {
    // Records can start without a prompt, such as after a compaction. The turn then takes the id
    // of its first record.
    if (!turn_) openTurn(record.uuid);
    const json::Value message = json::DecodeLoosely(record.message.text);
    Events translated;
    if (record.kind == Record::kResults) {
      turn_->translator.Results(message, json::DecodeLoosely(record.tool_details.text), translated);
    } else {
      const std::string &id = message["id"].AsString(), &stop_reason = message["stop_reason"].AsString();
      // Replaces what an earlier record of the same message said: output tokens of 1 and then 5
      // count as 5, not 6.
      if (!id.empty() && message["usage"].is_object()) turn_->usage_by_message[id] = UsageOf(message["usage"]);
      if (!stop_reason.empty()) turn_->stop_reason = StopReason(stop_reason);
      turn_->translator.Assistant(message, false, translated);
    }
    for (Event& event : translated) {
      // The id and the thought flag must be read before the event is moved away below.
      if (const auto* call = event.As<ToolCall>()) turn_->tool_call_ids.push_back(call->tool_call_id);
      const bool is_thought = event.As<AgentText>() && event.As<AgentText>()->thought;
      // A thought is dated back to when it began: recorded at 5000 after 2000 ms of thinking, it
      // gets 3000. A negative duration counts as 0.
      emit(std::move(event), is_thought ? std::max<int64_t>(record.thinking_ms, 0) : 0);
    }
  }

  void openTurn(const std::string& id) {
    closeTurn();
    turn_.emplace().id = id;
    emit({Turn::Started()});
  }

  void closeTurn() {
    if (!turn_) return;
    // Calls still without a result would otherwise stay in progress after their turn has ended.
    for (const std::string& id : turn_->tool_call_ids) {
      if (!turn_->translator.Abandon(id)) continue;
      events_.push_back({ToolCall{.tool_call_id = id, .status = "failed"}, turn_->id, latest_ms_});
    }
    Turn end = Turn::Ended(turn_->stop_reason);
    Usage total;
    for (const auto& [id, usage] : turn_->usage_by_message) total += usage;
    if (total != Usage{}) end.usage = total;
    // Bypasses emit(), whose `now_ms_` may already belong to the record that closes this turn.
    events_.push_back({std::move(end), turn_->id, latest_ms_});
    turn_.reset();
  }

  Events events_;
  std::optional<OpenTurn> turn_;
  int64_t now_ms_ = 0, latest_ms_ = 0;
};

struct RecordPlace {
  uint64_t offset, size;
  bool is_prompt;
};

// Where each record that counts lies. Some are written more than once.
std::vector<RecordPlace> indexRecords(File& file) {
  std::vector<RecordPlace> places;
  std::unordered_set<std::string> seen;
  BufferedReader lines(file);
  uint64_t offset = 0;
  while (const auto line = lines.ReadLine({}, SIZE_MAX)) {
    // The uuid is noted only for a line that parses as a record, and the first line to carry it
    // wins.
    if (const auto record = ParseRecord(line->text); record && seen.insert(record->uuid).second) {
      places.push_back({offset, line->size, record->kind == Record::kPrompt});
    }
    // Skipped lines count too, or the offsets of all later records would be wrong.
    offset += line->size;
  }
  return places;
}

bool isRegular(const Path& path) { return Stat(path).value_or(FileInfo{}).is_regular(); }

// First in the project folder of `cwd`, by either of its names, then in any project.
std::optional<Path> findTranscript(const std::string& cwd, const std::string& session_id) {
  // The id becomes part of a file name and of a glob pattern below, so it is checked before any
  // lookup.
  if (!ValidSessionID(session_id)) return std::nullopt;
  std::vector<Path> roots, projects;
  if (const Path config = GetEnv("CLAUDE_CONFIG_DIR"); !config.empty()) roots.push_back(config / "projects");
  const Path given = cwd.empty() ? AbsolutePath(".") : Path(cwd);
  // The folder may be reached through a symbolic link, and each spelling can give another project
  // name.
  for (const Path& folder : {given, RealPath(given).value_or(given)}) {
    Path usual;
    Try([&] { usual = agents::ByBin("claude")->TranscriptPath(folder, session_id); });
    if (usual.empty()) continue;
    // The usual path is root/project/file, so two steps up give the root. It is the same for both
    // folders and is added once.
    if (projects.empty()) roots.push_back(DirName(DirName(usual)));
    projects.push_back(BaseName(DirName(usual)));
  }

  const std::string name = session_id + ".jsonl";
  for (const Path& project : projects) {
    for (const Path& root : roots) {
      if (isRegular(root / project / name)) return root / project / name;
    }
  }
  // Reached when the conversation lies under another project's name. Only the first match in each
  // root is considered.
  for (const Path& root : roots) {
    if (const auto found = Glob(root, "*/" + name); !found.empty() && isRegular(found[0])) return found[0];
  }
  return std::nullopt;
}

}  // namespace

Events ReadTranscript(const Path& path, size_t max_records) {
  File file = File::Open(path, O_RDONLY);
  const std::vector<RecordPlace> places = indexRecords(file);
  auto first = places.begin();
  if (places.size() > max_records) {
    // Cuts to the newest records, then moves on to the next prompt so that no turn starts halfway.
    // Without a prompt among them, all `max_records` are kept.
    first = places.end() - max_records;
    const auto prompt = std::ranges::find_if(first, places.end(), &RecordPlace::is_prompt);
    if (prompt != places.end()) first = prompt;
  }

  Importer importer;
  for (auto place = first; place != places.end(); ++place) {
    // The record's raw members point into `line`, which must live until Add() returns.
    const std::string line = file.ReadAt(place->offset, place->size);
    const auto record = ParseRecord(line);
    if (!record) continue;
    if (place == first && first != places.begin()) importer.MarkShortenedBefore(*record);
    importer.Add(*record);
  }
  return importer.Finish();
}

// A missing transcript gives no events and a failed read gives one warning. Both leave `was_read`
// false.
History ImportHistory(const std::string& cwd, const std::string& session_id) {
  const auto path = findTranscript(cwd, session_id);
  if (!path) return {};
  try {
    return {ReadTranscript(*path), true};
  } catch (const Error& error) {
    log::Warn("chat: claude: history not imported", "path", *path, "err", error);
    const Notice warning{
        "warn", "Could not read the Claude Code history of this conversation; earlier messages are not shown."};
    return {Events{{warning}}};
  }
}

}  // namespace orvane::chat::claude
