/*
 * Sends an employee's segments in order as one stream with continuous offsets, each being the
 * segment's base plus the position in its own log. Every round of the loop either follows the
 * running window or replays the stored log, then moves to the next segment, waits for one or ends.
 * Both ways of sending advance the same position, so a replay can take over where a window
 * stopped.
 */
#include "team/history/timeline.h"

#include "chat/api_event.h"
#include "team/history/segment_log.h"

namespace orvane::team {
namespace {

constexpr Duration kSegmentSwitchWait = 10s;

class Timeline {
 public:
  Timeline(const Context& ctx, Office& office, const std::string& employee_id, const SendChatEvent& send)
      : ctx_(ctx), office_(office), employee_id_(employee_id), send_(send) {}

  void StreamFrom(int64_t offset) {
    refresh();
    at_ = Locate(segments_, offset);
    while (!segments_.empty()) {
      ctx_.Check();
      // Clearing the flag keeps a second round on the same segment from sending its marker again.
      if (std::exchange(at_.needs_marker, false)) sendMarker();
      std::optional<Error> attach_failure;
      if (isLive()) {
        attach_failure = follow();
      } else {
        replay();
      }

      if (!segment().open() && hasNext()) {
        at_ = {at_.segment + 1, 0, true};
        if (!refresh()) return;
      } else if (!awaitNextSegment()) {
        // Thrown only now, when no next segment has turned up to explain why the window went away.
        if (attach_failure) throw *attach_failure;
        return;
      }
      // Otherwise this segment has been closed meanwhile, and the next round replays what its window had not sent.
    }
  }

 private:
  const Segment& segment() const { return segments_[at_.segment]; }
  int64_t base() const { return Base(segments_, at_.segment); }
  bool hasNext() const { return at_.segment + 1 < segments_.size(); }

  // False when the employee is gone.
  bool refresh() {
    segments_ = office_.store.ListSegments(employee_id_);
    return at_.segment < segments_.size();
  }

  // Whoever replaces a window holds the employee's lock until the next segment is stored.
  bool awaitNextSegment() {
    // The lock is taken only for the sake of waiting and is not kept. A timeout is ignored too,
    // because the list read next decides.
    Try([&] { return office_.employee_locks.Lock(ctx_.WithTimeout(kSegmentSwitchWait), employee_id_); });
    return refresh() && !segment().open() && hasNext();
  }

  bool isLive() const {
    if (!segment().open() || segment().window_id.empty()) return false;
    const auto window = office_.host.GetSession(segment().window_id);
    return window && window->running;
  }

  // Returns the window's failure, which a next segment makes harmless. The receiver's is thrown.
  std::optional<Error> follow() {
    // Tells the two sources of failure apart: when the receiver throws, the reset after it is
    // skipped and the flag stays true.
    bool sending = false;
    const auto error = Try([&] {
      office_.host.AttachChat(ctx_, segment().window_id, at_.local, [&](const api::ChatEvent& event) {
        sending = true;
        // Events up to the current position have been sent: at 500, an event with offset 500 is
        // skipped.
        if (event.offset() > at_.local) sendEvent(event, event.offset());
        sending = false;
      });
    });
    if (error && sending) throw *error;
    return error;
  }

  void replay() {
    // Leaving early also spares a segment that was fully sent from an error when its log has gone
    // since.
    if (at_.local == segment().end_size) return;
    const Path log = SegmentLogPath(office_.data_dir, segment());
    ReadSegmentEvents(log, at_.local, segment().end_size, [&](const chat::Entry& entry) {
      ctx_.Check();
      api::ChatEvent event = chat::ChatEventToProto(entry.event);
      event.set_is_replay(true);
      sendEvent(std::move(event), entry.offset);
    });
  }

  void sendEvent(api::ChatEvent event, int64_t local_offset) {
    // The position moves for the hidden introduction as well, so the stream gets past it. With a
    // base of 1000, local offset 250 goes out as 1250.
    at_.local = local_offset;
    event.set_offset(base() + local_offset);
    if (event.user_message().client_id() != kIntroClientID) send_(event);
  }

  void sendMarker() {
    api::ChatEvent marker;
    // Only the start of the newest segment, while that is still open, counts as live.
    marker.set_is_replay(!segment().open() || hasNext());
    marker.set_at_ms(segment().started_ms);
    marker.mutable_segment_start()->set_index(segment().index);
    marker.mutable_segment_start()->set_reason(segment().reason);
    marker.mutable_segment_start()->set_agent(segment().agent);
    sendEvent(std::move(marker), 0);
  }

  const Context& ctx_;
  Office& office_;
  const std::string& employee_id_;
  const SendChatEvent& send_;
  Segments segments_;
  Location at_;  // all before it has been sent
};

}  // namespace

void StreamTimeline(const Context& ctx, Office& office, const std::string& employee_id, int64_t from,
                    const SendChatEvent& send) {
  const auto error = Try([&] { Timeline(ctx, office, employee_id, send).StreamFrom(from); });
  // Once the context has ended, an error is taken as part of ending and not reported.
  if (!error || ctx.Done()) return;
  const bool bad_offset = error->Is(chat::ErrInvalidOffset) || error->Is(session::ErrInvalidOffset);
  throw bad_offset ? error->WithCode(Code::kOutOfRange) : *error;
}

}  // namespace orvane::team
