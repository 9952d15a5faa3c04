/*
 * Keeps API messages as JSON files and leaves a file alone when its bytes would stay the same. A
 * Space's snapshot is split into automations and recent runs, so a new run does not rewrite the
 * automations, and reading joins the halves again. A file that is missing or does not parse reads
 * as nothing. A failed snapshot write is logged, while a failed progress write reaches the caller.
 */
#include "tools/files/message_files.h"

#include "base/log.h"
#include "rpc/message.h"
#include "session/data_dir.h"

namespace orvane::tools {
namespace {

constexpr std::string_view kAutomationsFile = "automations.json", kRunsFile = "automation-runs.json";
constexpr size_t kMaxSnapshotBytes = 256 * MiB;

void writeIfChanged(const Path& path, const rpc::Message& message) {
  const std::string bytes = rpc::ToJson(message);
  // The new size is enough as a read limit, since a longer old file differs anyway. A missing file
  // compares unequal to any text, so it gets written.
  if (TryReadFile(path, bytes.size(), Links::kRefuse) != bytes) WriteFileAtomic(path, bytes, {.make_dirs = true});
}

template <class Message>
std::optional<Message> readMessage(const Path& path, size_t max_bytes) {
  Message message;
  const auto bytes = TryReadFile(path, max_bytes, Links::kRefuse);
  if (!bytes || Try([&] { rpc::FromJson(*bytes, message); })) return std::nullopt;
  return message;
}

void writeSnapshotPart(const Path& path, const api::SpaceAutomations& part) {
  // Each part catches its own failure, so trouble with the automations file does not stop the runs
  // file from being written.
  if (const auto error = Try([&] { writeIfChanged(path, part); })) {
    log::Warn("снимок автоматизаций Space не записан", "ws", part.workspace_id(), "file", BaseName(path), "err",
              *error);
  }
}

}  // namespace

void WriteProgress(const RequestFolder& folder, const api::RunProgress& progress) {
  writeIfChanged(folder.PathOf(progress.request_id(), kProgress), progress);
}

std::optional<api::RunProgress> ReadProgress(const RequestFolder& folder, std::string_view id) {
  const auto progress = readMessage<api::RunProgress>(folder.PathOf(id, kProgress), kProgress.max_bytes);
  // A file that parses but holds no run counts as no progress.
  return progress && progress->has_run() ? progress : std::nullopt;
}

void WriteSnapshot(const Path& data_dir, const api::SpaceAutomations& snapshot) {
  if (!IsIdentifier(snapshot.workspace_id())) return;
  const Path directory = session::WorkspaceDir(data_dir, snapshot.workspace_id());
  api::SpaceAutomations part = snapshot;
  part.clear_recent_runs();
  writeSnapshotPart(directory / kAutomationsFile, part);
  // The runs were cleared for the first file, so they are copied back from the untouched snapshot.
  // The workspace id stays in both parts.
  part.clear_automations();
  *part.mutable_recent_runs() = snapshot.recent_runs();
  writeSnapshotPart(directory / kRunsFile, part);
}

std::optional<api::SpaceAutomations> ReadSnapshot(const Path& data_dir, std::string_view workspace_id) {
  if (!IsIdentifier(workspace_id)) return std::nullopt;
  const Path directory = session::WorkspaceDir(data_dir, workspace_id);
  auto snapshot = readMessage<api::SpaceAutomations>(directory / kAutomationsFile, kMaxSnapshotBytes);
  auto runs = readMessage<api::SpaceAutomations>(directory / kRunsFile, kMaxSnapshotBytes);
  // The automations file decides whether there is a snapshot. Without the runs file the result
  // just has no recent runs; with only the runs file the result is nothing.
  if (snapshot && runs) snapshot->mutable_recent_runs()->Swap(runs->mutable_recent_runs());
  return snapshot;
}

}  // namespace orvane::tools
