/*
 * Appends what a remote segment's log has gained to the hub's copy, chunk by chunk. The segment's
 * synced_size is both the length of the mirror and the offset to ask for next. Bytes are written
 * first and recorded afterwards, and openMirror settles any difference between the two before the
 * next fetch.
 */
#include "team/history/log_mirror.h"

#include "base/lazy_sync.h"
#include "team/history/segment_log.h"

namespace orvane::team {
namespace {

// What is left is fetched by the next call.
constexpr int kMaxChunksPerSync = 1024;

}  // namespace

void LogMirror::SyncSegmentLog(const Context& ctx, Segment& segment) {
  if (!segment.remote() || segment.agent.empty() || segment.agent_session_id.empty()) return;
  // Held until the sync ends: two syncs of one file would otherwise truncate and append across
  // each other. Other segments are not held up.
  const Permit lock = mirrors_.Lock(ctx, SegmentLogPath(office_.data_dir, segment));
  File mirror = openMirror(segment);

  api::ReadChatLogRequest request;
  request.set_agent(segment.agent);
  request.set_agent_session_id(segment.agent_session_id);
  for (int round = 0; round < kMaxChunksPerSync; ++round) {
    ctx.Check();
    request.set_from_offset(segment.synced_size);
    const api::ReadChatLogResponse chunk = office_.host.ReadChatLog(ctx, segment.node_id, request);
    mirror.Write(chunk.data());
    SyncSoon(mirror);
    segment.synced_size += chunk.data().size();
    // A failed record does not stop the copying, since the loop goes on from the value in memory.
    log::TryOrWarn([&] { office_.store.UpdateSegmentSyncedSize(segment); },
                   "team: failed to persist segment synced_size", "employee", segment.employee_id, "seg",
                   segment.index);
    // An empty chunk ends the loop too, or the same offset would be asked for until the rounds run
    // out.
    if (chunk.eof() || chunk.data().empty()) return;
  }
}

// Leaves the file and `synced_size` agreeing: bytes that were written but never recorded may end inside a line.
File LogMirror::openMirror(Segment& segment) {
  const Path path = SegmentLogPath(office_.data_dir, segment);
  Wrapping("team: create segments mirror dir", [&] { MakeDirs(DirName(path)); });
  File mirror = File::OpenForAppend(path);
  // The stored size comes first, as another sync may have moved it on since the caller loaded the
  // segment.
  const int64_t recorded = office_.store.SegmentSyncedSize(segment).value_or(segment.synced_size);
  // With 80 recorded and 100 bytes in the file, the last 20 are cut and fetched again; with 120
  // recorded, fetching resumes at 100.
  segment.synced_size = std::clamp<int64_t>(recorded, 0, mirror.Size());
  if (std::cmp_less(segment.synced_size, mirror.Size())) mirror.Truncate(segment.synced_size);
  return mirror;
}

void LogMirror::MirrorLiveSegment(const Context& ctx, Segments& segments) {
  Segment* live = OpenSegment(segments);
  if (!live) return;
  // A node that is down is passed over without a log line.
  if (const auto error = Try([&] { SyncSegmentLog(ctx, *live); }); error && !error->Is(ErrNodeDown)) {
    log::Debug("team: live VM segment log sync skipped", "employee", live->employee_id, "node", live->node_id, "err",
               *error);
  }
}

}  // namespace orvane::team
