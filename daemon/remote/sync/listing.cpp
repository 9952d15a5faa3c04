/*
 * Turns the JSON of `mutagen sync list` into sessions keyed by Space, and a session's progress
 * into words for the user. The output is decoded into Record and its parts, whose Fields methods
 * tie members to JSON keys. Each labelled record then gives a status, a progress, its ignore
 * patterns and its remote address. Describe works later from the progress alone, without the
 * record.
 */
#include "remote/sync/listing.h"

#include "base/collections.h"
#include "base/json.h"

namespace orvane::remote {
namespace {

// Limits only the paths that are listed, not the count: 15 conflicts are reported as 15, with 10
// paths.
constexpr int kMaxConflictPaths = 10;

struct Transfer {
  uint64_t received_files = 0, expected_files = 0, received_bytes = 0;

  void Fields(json::Fields& field) {
    field("receivedFiles", received_files);
    field("expectedFiles", expected_files);
    field("totalReceivedSize", received_bytes);
  }
};

struct Endpoint {
  std::string protocol, user, host, path;
  int port = 0;
  bool scanned = false;
  uint64_t files = 0;
  std::optional<Transfer> transfer;

  void Fields(json::Fields& field) {
    field("protocol", protocol);
    field("user", user);
    field("host", host);
    field("port", port);
    field("path", path);
    field("scanned", scanned);
    field("files", files);
    field("stagingProgress", transfer);
  }

  // A zero port means that none was given and is left out: user "u", host "h" and port 22 give
  // "u@h:22", port 0 gives "u@h".
  std::string Target() const {
    if (protocol != "ssh" || host.empty()) return "";
    return (user.empty() ? "" : user + "@") + host + (port == 0 ? "" : fmt::format(":{}", port));
  }
};

struct Conflict {
  std::string root;
  void Fields(json::Fields& field) { field("root", root); }
};

struct Ignore {
  Strings paths;
  void Fields(json::Fields& field) { field("paths", paths); }
};

struct Record {
  std::map<std::string, std::string> labels;
  std::string status, last_error;
  bool paused = false;
  uint64_t cycles = 0;
  Endpoint alpha, beta;
  std::vector<Conflict> conflicts;
  Ignore ignore;

  void Fields(json::Fields& field) {
    field("labels", labels);
    field("status", status);
    field("lastError", last_error);
    field("paused", paused);
    field("successfulCycles", cycles);
    field("alpha", alpha);
    field("beta", beta);
    field("conflicts", conflicts);
    field("ignore", ignore);
  }
};

// Empty for any status that doesn't begin with "halted-"; Describe and statusOf rely on that to
// fall through to other texts. A halt without a text of its own is shown by its raw status.
std::string haltedMessage(const std::string& status) {
  if (status == "halted-on-root-emptied") {
    return "Sync stopped: one of the folders became empty — protecting the project from deletion";
  }
  if (status == "halted-on-root-deletion") return "Sync stopped: the project folder was deleted on one side";
  if (status == "halted-on-root-type-change") return "Sync stopped: the project root changed type (folder ↔ file)";
  return status.starts_with("halted-") ? "Sync stopped: " + status : "";
}

// The order of the tests sets the precedence. A paused session may still report "watching", so
// pausing is tested before idleness, and conflicts hide whatever work is under way.
api::SyncState stateOf(const Record& record) {
  const std::string& status = record.status;
  if (status.starts_with("halted-")) return api::SYNC_STATE_ERROR;
  if (status == "disconnected") return api::SYNC_STATE_DISCONNECTED;
  if (status.starts_with("connecting-") || record.paused) {
    return record.last_error.empty() ? api::SYNC_STATE_DISCONNECTED : api::SYNC_STATE_ERROR;
  }
  if (!record.conflicts.empty()) return api::SYNC_STATE_CONFLICT;
  // Watching with a side not yet scanned falls through and counts as syncing.
  if (status == "watching" && record.alpha.scanned && record.beta.scanned) return api::SYNC_STATE_IDLE;
  return IsOneOf(status, {"unknown", ""}) ? api::SYNC_STATE_UNSPECIFIED : api::SYNC_STATE_SYNCING;
}

api::SyncStatus statusOf(const Record& record) {
  api::SyncStatus status;
  status.set_state(stateOf(record));
  status.set_conflicts(record.conflicts.size());
  for (const Conflict& conflict : record.conflicts) {
    if (status.conflict_paths_size() < kMaxConflictPaths) status.add_conflict_paths(conflict.root);
  }
  // The reason for a halt goes before the last error, which is shown only when nothing has halted.
  status.set_message(FirstNonEmpty({haltedMessage(record.status), record.last_error}));
  status.set_local_dir(record.alpha.path);
  status.set_remote_dir(record.beta.path);
  return status;
}

SyncProgress progressOf(const Record& record) {
  // The side being staged is the one that receives files. Beta's transfer is used unless alpha is
  // staging or beta has none; if the chosen side has none either, the counts are zero.
  const bool to_alpha = record.status == "staging-alpha" || !record.beta.transfer;
  const Transfer transfer = (to_alpha ? record.alpha : record.beta).transfer.value_or(Transfer{});
  return {.status = record.status,
          .last_error = record.last_error,
          .halted = haltedMessage(record.status),
          .cycles = record.cycles,
          .files = record.alpha.files,
          .received_files = transfer.received_files,
          .expected_files = transfer.expected_files,
          .received_bytes = transfer.received_bytes};
}

// 1536 becomes 1.5 and "KB". The first division accounts for "K", and each further one drops a
// letter. The largest 64-bit count comes to 16 at "E", so the letters can't run out.
std::string formatBytes(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double size = bytes / 1024.0;
  std::string_view units = "KMGTPE";
  for (; size >= 1024; size /= 1024) units.remove_prefix(1);
  return fmt::format("{:.1f} {}B", size, units.front());
}

}  // namespace

SyncProgress::Description SyncProgress::Describe() const {
  if (!halted.empty()) return {halted};
  if (status == "disconnected") return {last_error.empty() ? "Disconnected, retrying" : "Disconnected: " + last_error};
  if (status.starts_with("connecting-")) return {"Connecting"};
  if (status == "scanning") return {files == 0 ? "Scanning files" : fmt::format("Scanning files · {} found", files)};
  if (status.starts_with("staging-")) {
    // Leaving here also keeps the percentage below from dividing by zero.
    if (expected_files == 0) return {"Transferring files"};
    const std::string size = received_bytes == 0 ? "" : " · " + formatBytes(received_bytes);
    // 5 of 10 files give 50 percent; 10 of 10 would give 100 but are held at 99, as the session is
    // still staging.
    return {fmt::format("{}/{} files{}", received_files, expected_files, size),
            static_cast<uint32_t>(std::min<uint64_t>(received_files * 100 / expected_files, 99))};
  }
  static const std::map<std::string, std::string> kTexts = {{"waiting-for-rescan", "Waiting for a rescan"},
                                                            {"reconciling", "Comparing both sides"},
                                                            {"transitioning", "Applying changes"},
                                                            {"saving", "Saving"},
                                                            {"watching", "Watching for changes"}};
  return {ValueOr(kTexts, status)};
}

SyncSessions ParseSessions(std::string_view output) {
  SyncSessions sessions;
  // Blank output isn't valid JSON, so it is taken as no sessions before the decoder sees it.
  if (IsBlank(output)) return sessions;
  for (const Record& record :
       Wrapping("mutagen sync list", [&] { return json::Decode<std::vector<Record>>(output); })) {
    // Sessions without the label belong to no Space and are skipped. If two carry the same label,
    // the later one replaces the earlier.
    if (const std::string space = ValueOr(record.labels, kSyncLabel); !space.empty()) {
      sessions[space] = {statusOf(record), progressOf(record), record.ignore.paths, record.beta.Target()};
    }
  }
  return sessions;
}

}  // namespace orvane::remote
