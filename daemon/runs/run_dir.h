// The directory runs/<id>/, which holds all that is known of a run. Its files are replaced whole or appended to, so
// any thread and any process may read them.
#pragma once

#include <optional>

#include "api/api.h"
#include "base/json.h"
#include "korvel/v0/automation.pb.h"

namespace orvane::runs {

// run.json
struct RunMeta {
  bool is_step() const { return !owner.empty(); }
  bool runs_agent() const { return !is_step() || kind == api::STEP_KIND_AGENT; }
  const Path& step_worktree() const { return work_root.empty() ? cwd : work_root; }

  void Fields(json::Fields& field);

  std::string run_id, workspace_id, agent;
  api::AutomationMode mode = api::AUTOMATION_MODE_UNSPECIFIED;
  bool full = false;
  Path root, cwd;  // of the Space, and of the process
  Path worktree;   // the one that this run owns; a step owns none
  std::string branch, base;
  int64_t started_at_ms = 0;
  api::StepKind kind = api::STEP_KIND_UNSPECIFIED;
  std::string owner;      // the workflow run of a step
  bool commit = false;    // a step that changes code
  bool run_root = false;  // a workflow run's own record, which has no process
  Path work_root;         // a step's worktree, when `cwd` lies below it
  std::string model, step_path;
};

// status.json: the run has ended.
struct ExitRecord {
  void Fields(json::Fields& field);

  int32_t exit_code = -1;
  int64_t finished_at_ms = 0;
  std::string signal, error;
  int64_t sleep_ms = 0;  // of the host, while it ran
};

// final.json: what it left uncommitted has been dealt with.
struct FinalInfo {
  void Fields(json::Fields& field);

  bool leftover_commit = false;
  Strings notes;
  std::string error;  // why the safety commit failed
};

// The start of a file, and its end as valid UTF-8. Empty when it cannot be read.
std::string ReadHead(const Path& file, size_t max_bytes);
std::string ReadTail(const Path& file, size_t max_bytes);

class RunDir {
 public:
  explicit RunDir(Path path) : path_(std::move(path)) {}

  const Path& path() const { return path_; }
  Path meta_file() const { return path_ / "run.json"; }
  Path out_log() const { return path_ / "out.log"; }
  Path run_log() const { return path_ / "run.log"; }
  Path supervisor_pid() const { return path_ / "pid"; }
  Path agent_pid() const { return path_ / "agent.pid"; }
  Path main_worktree() const { return path_ / "wt"; }
  // Lies here from before the record is written until the supervisor has been started, or a merge begins.
  Path start_note() const { return path_ / "starting"; }

  // Nothing when the record is missing or damaged.
  std::optional<RunMeta> Meta() const;
  std::optional<ExitRecord> Exit() const;
  std::optional<FinalInfo> Final() const;

  void WriteMeta(const RunMeta& meta) const;
  void WriteExit(ExitRecord exit) const;  // stamps it with the time
  void WriteFinal(const FinalInfo& info) const;

  bool Cancelled() const;
  void MarkCancelled(int64_t at_ms) const;

  // The end of run.log, or of out.log when that is blank.
  std::string LogTail(size_t max_bytes) const;

  // The last sign of life; 0 when there never was one.
  int64_t LastModifiedMs() const;

 private:
  Path path_;
};

}  // namespace orvane::runs
