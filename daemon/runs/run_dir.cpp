/*
 * Turns the files of one run's folder into records and text, and writes them back. The Write
 * methods encode a record and replace its file through WriteFileAtomic, and the readers go through
 * readRecord, which answers nothing for a missing or damaged file. RunDir holds no state but its
 * path, so each answer is what the disk says at that moment. What calls do share is the locked set
 * of files already reported as damaged.
 */
#include "runs/run_dir.h"

#include <set>

#include "base/files.h"
#include "base/log.h"
#include "base/sync.h"
#include "runs/process_ref.h"

namespace orvane::runs {
namespace {

// A record is written once, so no earlier version of it is kept: one that a power cut or a disk left unreadable is
// said once in the log, and the run is shown without it.
void reportDamaged(const Path& file, std::string_view damage) {
  // One set for the whole process, behind a lock because several threads may read records at once.
  // Only the first insert of a path returns true, so a damaged run that is polled again and again
  // is logged once.
  static Guarded<std::set<Path>> reported;
  if (reported.Lock()->insert(file).second) {
    log::Error("run record lost: it cannot be read and no previous version is kept", "path", file, "damage", damage);
  }
}

template <class Record>
std::optional<Record> readRecord(const Path& file) {
  const auto text = TryReadFile(file);
  if (!text) return std::nullopt;
  Record record{};
  // An empty file counts as damaged even if the decoder finds no fault in it. Emptiness is tested
  // first for the message, since `damage` may then hold nothing to ask.
  if (const auto damage = json::DecodeInto(*text, record); damage || text->empty()) {
    reportDamaged(file, text->empty() ? "empty" : damage->message());
    return std::nullopt;
  }
  return record;
}

std::string readPart(const Path& path, size_t max_bytes, bool from_end) {
  std::string bytes;
  Try([&] {
    const std::optional<File> file = File::OpenRegular(path);
    if (!file) return;
    // Offset and count come from one reading of the size, so a log that grows meanwhile upsets
    // neither. Of 10 bytes with a limit of 4, the end is read from offset 6; with a limit of 100,
    // from 0.
    const uint64_t size = file->Size(), count = std::min<uint64_t>(size, max_bytes);
    bytes = file->ReadAt(from_end ? size - count : 0, count);
  });
  return bytes;
}

}  // namespace

void RunMeta::Fields(json::Fields& field) {
  field("run_id", run_id);
  field("workspace_id", workspace_id);
  field("agent", agent);
  field("mode", mode);
  field("full", full);
  field("root", root);
  field("cwd", cwd);
  field("worktree", worktree, json::kOmitEmpty);
  field("branch", branch, json::kOmitEmpty);
  field("base", base, json::kOmitEmpty);
  field("started_at_ms", started_at_ms);
  field("kind", kind, json::kOmitEmpty);
  field("owner", owner, json::kOmitEmpty);
  field("commit", commit, json::kOmitEmpty);
  field("run_root", run_root, json::kOmitEmpty);
  field("work_root", work_root, json::kOmitEmpty);
  field("model", model, json::kOmitEmpty);
  field("step_path", step_path, json::kOmitEmpty);
}

void ExitRecord::Fields(json::Fields& field) {
  field("exit_code", exit_code);
  field("finished_at_ms", finished_at_ms);
  field("signal", signal, json::kOmitEmpty);
  field("error", error, json::kOmitEmpty);
  field("sleep_ms", sleep_ms, json::kOmitEmpty);
}

void FinalInfo::Fields(json::Fields& field) {
  field("leftover_commit", leftover_commit, json::kOmitEmpty);
  field("notes", notes, json::kOmitEmpty);
  field("error", error, json::kOmitEmpty);
}

std::string ReadHead(const Path& file, size_t max_bytes) { return readPart(file, max_bytes, false); }

// Three bytes more show whether the cut falls inside a character.
std::string ReadTail(const Path& file, size_t max_bytes) {
  return RepairUtf8(LastBytes(readPart(file, max_bytes + 3, true), max_bytes));
}

std::optional<RunMeta> RunDir::Meta() const { return readRecord<RunMeta>(meta_file()); }

std::optional<ExitRecord> RunDir::Exit() const { return readRecord<ExitRecord>(path_ / "status.json"); }

std::optional<FinalInfo> RunDir::Final() const { return readRecord<FinalInfo>(path_ / "final.json"); }

void RunDir::WriteMeta(const RunMeta& meta) const {
  WriteFileAtomic(meta_file(), json::Encode(meta, json::kIndented) + "\n");
}

// Takes a copy, so the caller's record keeps its own time; a finished_at_ms that was passed in is
// overwritten.
void RunDir::WriteExit(ExitRecord exit) const {
  exit.finished_at_ms = NowMs();
  WriteFileAtomic(path_ / "status.json", json::Encode(exit) + "\n");
}

void RunDir::WriteFinal(const FinalInfo& info) const {
  WriteFileAtomic(path_ / "final.json", json::Encode(info, json::kIndented) + "\n");
}

bool RunDir::Cancelled() const { return Exists(path_ / "cancel"); }

void RunDir::MarkCancelled(int64_t at_ms) const { WriteFileAtomic(path_ / "cancel", fmt::format("{}\n", at_ms)); }

std::string RunDir::LogTail(size_t max_bytes) const {
  for (const Path& log : {run_log(), out_log()}) {
    if (std::string tail = ReadTail(log, max_bytes); !IsBlank(tail)) return tail;
  }
  return "";
}

int64_t RunDir::LastModifiedMs() const {
  std::vector<Path> files = {out_log(), run_log(), agent_pid()};
  // One that names no process was written in its supervisor's stead, when the run was found lost.
  if (ProcessRef::Read(supervisor_pid()).pid > 0) files.push_back(supervisor_pid());
  Time newest;
  // A missing file counts with the time of a default FileInfo, so it cannot hide a later one.
  for (const Path& file : files) newest = std::max(newest, Stat(file).value_or(FileInfo()).modified);
  return UnixMs(newest);
}

}  // namespace orvane::runs
