// The threads around an Http2Session: one reads, one writes, and each stream's handler has its own. None of them holds
// the lock while it waits for the socket. A handler whose answer finds the writing thread asleep writes it itself when
// the socket takes it at once, which spares a short message the wake-up of a second thread; TryWrite lets another
// thread do the same for it, while the handler waits for something else.

#include <algorithm>
#include <atomic>
#include <map>
#include <tuple>
#include <utility>

#include "http/body_pace.h"
#include "http/disconnect_watcher.h"
#include "http/http1.h"
#include "http/http2_session.h"
#include "http/serving.h"

namespace orvane::http {
namespace {

constexpr size_t kOutputBatchBytes = 256 * KiB;
// A handler waits while more than this is queued for its client.
constexpr size_t kBacklogBytes = 64 * KiB;
// What a handler's write queues at once, beside what waits: the writing thread's batch.
constexpr size_t kWritePieceBytes = 256 * KiB;
// How long a connection that is closing waits for the answer to the PING behind its notice of shutdown before it says
// which streams it will serve: long, since a client that reads only as it calls, as gRPC's do, may send a call before
// it reads the notice, and fails it when it reads the last GOAWAY along with the notice. A second at a stop, or for a
// client that has never answered anything, which is not waiting to read.
constexpr Duration kNoticeAnswerWait = 30s;
constexpr Duration kGoAwayGrace = 1s;
// A handler whose client has taken less than a frame's worth of its answer for this long waits for the client alone:
// see AwaitTaken. A client that opens its window by a byte now and then takes next to nothing, as one that never reads.
constexpr Duration kStalledAnswer = 1s;
constexpr size_t kLeastTakenBytes = 16 * KiB;

// The session, and the writing thread's cue.
class SharedSession {
 public:
  struct State {
    explicit State(uint32_t max_streams) : session(max_streams) {}

    Http2Session session;
    bool may_have_output = true;
    // A thread writes what it took from the session, and nobody else may take any until it is done.
    bool writing = false;
    std::string unsent;  // taken by a handler that could not write it all: it goes before anything else
    bool idle = false;   // no stream is open
    Instant idle_since;
    bool told_idle = false;       // as the connection's slot was last told
    size_t trickling = 0;         // streams whose handlers wait for a slow body without a long call's place
    bool told_trickling = false;  // as the connection's slot was last told
    bool cut = false;             // nothing more is written: see Cut
  };

  // A connection may have open as many streams as the process may: a client that multiplexes all its calls on one,
  // as gRPC's do, is bounded by the process's share alone.
  SharedSession(ConnectionLimits::Slot& slot, Connection& connection)
      : slot_(slot), connection_(connection), state_(std::in_place, maxStreams(slot)) {}

  // Runs `change` under the lock and wakes the writing thread.
  auto Update(auto change) {
    auto state = state_.Lock();
    state->may_have_output = true;
    output_.NotifyAll();
    const Cleanup note = [&] { noteIdle(*state); };
    return change(state->session);
  }

  // Whether the client has sent what this connection has yet to take in: unread, or read and not yet handed to the
  // session and its streams. The socket is looked at first: the reading thread says that it is taking bytes in before
  // it takes them off the socket, and stops saying so only once the session has them, so that bytes that have come are
  // always in one place or the other.
  bool Behind() { return HasUnread(connection_) || taking_in_.load(); }
  // Said by the connection's reading thread.
  void TakingIn(bool taking_in) { taking_in_.store(taking_in); }
  // How long the client has sent nothing, if it has sent too little yet for anything of the server's to hold it back.
  Duration QuietFor() {
    if (taking_in_.load() || state_.Lock()->session.received() >= kUnheldBytes) return {};
    return ClientQuietFor(connection_);
  }

  // Since when no stream has been open; nothing while one is.
  std::optional<Instant> IdleSince() {
    auto state = state_.Lock();
    return state->idle ? std::optional(state->idle_since) : std::nullopt;
  }

  // Runs `change` under the lock, then sends what it produced from this thread when nobody else is writing and the
  // socket takes it without waiting. Anything that it cannot send at once is left to the writing thread, in order.
  void UpdateAndSend(auto change) {
    auto state = state_.Lock();
    change(state->session);
    sendOrWake(state);
  }

  // Never waits for a write: puts `bytes` into `stream`'s body and sends them as UpdateAndSend does, when no write is
  // under way or due and both windows take them whole. False, with nothing done, otherwise. The lock is held by every
  // thread only for work in memory.
  bool TrySend(Http2Stream& stream, std::string_view bytes) {
    auto state = state_.Lock();
    if (state->writing || state->may_have_output || state->cut || stream.closed || stream.response_body.size() > 0 ||
        state->session.SendWindow(stream) < bytes.size()) {
      return false;
    }
    stream.response_body.Push(bytes);
    state->session.ResponseBodyChanged(stream);
    sendOrWake(state);
    return true;
  }

  // The stream's handler has returned, having sent all that it had: nothing for the writing thread to wake for.
  void Handled(Http2Stream& stream) {
    auto state = state_.Lock();
    state->session.Handled(stream);
    noteIdle(*state);
  }

  // A connection whose every open stream only waits for a slow body may be asked to make room.
  void SetTrickling(bool trickling) {
    auto state = state_.Lock();
    trickling ? ++state->trickling : --state->trickling;
    noteIdle(*state);
  }

  // Runs `look` under the lock, for what changes nothing that the writing thread would send.
  auto View(auto look) { return look(std::as_const(state_.Lock()->session)); }

  // Waits until no more than `most_bytes` of `stream`'s answer wait to be sent, as Await does. While its client takes
  // less than kLeastTakenBytes of them in each `stall`, the handler does no work of the server's, and the connection
  // may be idle.
  void AwaitTaken(const Context& ctx, Http2Stream& stream, size_t most_bytes, Duration stall) {
    auto state = state_.Lock();
    bool stalled = false;
    const Cleanup resumed = [&] {
      if (!stalled) return;
      if (!state.owns_lock()) state.lock();
      state->session.Stalled(stream, false);
      noteIdle(*state);
    };
    // A client that takes a part of the answer wakes nobody: the part left is looked at once a stall.
    for (size_t left = stream.response_body.size(); !stream.closed && stream.response_body.size() > most_bytes;) {
      stream.changed.Wait(ctx.WithTimeout(stall), state,
                          [&] { return stream.closed || stream.response_body.size() <= most_bytes; });
      if (ctx.Done()) throw ctx.Err();
      const size_t before = std::exchange(left, stream.response_body.size());
      if (const bool taken = left + kLeastTakenBytes <= before || left <= most_bytes; taken == stalled) {
        stalled = !taken;
        state->session.Stalled(stream, stalled);
        noteIdle(*state);
      }
    }
    if (stream.closed) throw Error(ErrCanceled).WithCode(Code::kCanceled);
  }

  // Waits until `stream` is `ready`; throws when it or `ctx` ends first.
  void Await(const Context& ctx, Http2Stream& stream, auto ready) {
    auto state = state_.Lock();
    if (!stream.changed.Wait(ctx, state, [&] { return stream.closed || ready(); })) throw ctx.Err();
    if (stream.closed) throw Error(ErrCanceled).WithCode(Code::kCanceled);
  }

  // The connection ends before its streams do, as when it is hurried, and its threads are about to be stopped: what the
  // session has for the client now, the GOAWAY that counts the streams that were taken first, goes as far as the
  // socket takes it at once, unless a write is under way, and nothing is written after, by the writing thread or by a
  // handler. A handler broken off by the end sends no reset then: its call has run, or is running, and a reset would
  // tell the client that it failed (INTERNAL_ERROR), where a connection that is cut tells it that the call may have
  // run, as the GOAWAY does.
  void Cut() {
    auto state = state_.Lock();
    if (std::exchange(state->cut, true) || state->writing) return;
    std::string output = std::exchange(state->unsent, {});
    if (Try([&] { output += state->session.TakeOutput(kOutputBatchBytes); })) return;
    state.unlock();
    Try([&] { connection_.TryWrite(output); });  // the connection closes next
  }

  // Returns when the session is finished.
  void WriteTo(const Context& ctx, Connection& connection) {
    for (bool finished = false; !finished;) {
      auto state = state_.Lock();
      if (!output_.Wait(ctx, state, [&] { return state->may_have_output && !state->writing; }) || state->cut) return;
      std::string output = std::exchange(state->unsent, {});
      const std::string taken = state->session.TakeOutput(kOutputBatchBytes);
      output += taken;
      const auto closed = state->session.TakeClosed();
      state->may_have_output = taken.size() >= kOutputBatchBytes;
      finished = state->session.finished();
      noteIdle(*state);
      state->writing = true;
      state.unlock();
      for (const auto& stream : closed) stream->gone.Set();
      const Cleanup written = [&] { state_.Lock()->writing = false; };
      connection.Write(ctx, output);
    }
  }

 private:
  // Sends what the session has for the client from this thread, and lets go of the lock while it writes. Another write
  // under way or due, and whatever the socket does not take at once, are left to the writing thread.
  void sendOrWake(Locked<State>& state) {
    noteIdle(*state);
    if (state->writing || state->may_have_output || state->cut) return wake(*state);
    std::string output;
    if (Try([&] { output = state->session.TakeOutput(kOutputBatchBytes); })) return wake(*state);
    const auto closed = state->session.TakeClosed();
    noteIdle(*state);  // a stream closes as its last frames are taken
    if (state->session.finished()) wake(*state);
    state->writing = !output.empty();
    state.unlock();
    for (const auto& stream : closed) stream->gone.Set();
    if (output.empty()) return;
    size_t sent = 0;
    Try([&] { sent = connection_.TryWrite(output); });  // a broken connection fails the writing thread too
    state = state_.Lock();
    state->writing = false;
    state->unsent = output.substr(sent);
    if (!state->unsent.empty() || output.size() >= kOutputBatchBytes || state->session.finished()) {
      state->may_have_output = true;
    }
    if (state->may_have_output) output_.NotifyAll();
  }

  void wake(State& state) {
    state.may_have_output = true;
    output_.NotifyAll();
  }

  // Streams open when their heads arrive and close when their last frames leave. The slot is told that the connection
  // is idle while no handler of it runs but those that wait for a client that takes next to none of their answers (see
  // AwaitTaken): streams whose answers wait for a client that does not take them, its window shut, would otherwise
  // hold its place for as long as it likes, and a few such connections would keep every newcomer waiting. Asked to
  // close, it still sends those answers while its client is there to take them.
  void noteIdle(State& state) {
    const bool trickling = state.trickling > 0 && state.trickling == state.session.handling();
    if (trickling != state.told_trickling) slot_.SetTrickling(state.told_trickling = trickling);
    if (const bool waiting = state.session.handling() == 0; waiting != state.told_idle) {
      slot_.SetIdle(state.told_idle = waiting);
    }
    if (state.session.idle() == state.idle) return;
    state.idle = !state.idle;
    if (state.idle) state.idle_since = MonotonicNow();
  }

  static uint32_t maxStreams(const ConnectionLimits::Slot& slot) {
    return static_cast<uint32_t>(std::clamp<size_t>(slot.limits().streams(), 1, INT32_MAX));
  }

  ConnectionLimits::Slot& slot_;
  Connection& connection_;
  std::atomic<bool> taking_in_ = false;
  Guarded<State> state_;
  Condition output_;
};

// The calls of one connection by the order in which their requests became complete, with what each acts on once it
// has said so: see Request::act_in_turn. A client may send a call before the answer to the last, and mean them in that
// order, or it may give up on one without resetting it; each runs on a thread of its own, and would act whenever its
// thread got there. A call whose request is still coming has no place yet: a later call that is complete never waits
// for it, nor for what it holds of the messages' budget.
class CallOrder {
 public:
  // On the reading thread, in order: the head came, and then the whole request.
  void Came(int32_t id, std::string_view path) { calls_.Lock()->calls.emplace(id, Call{std::string(path)}); }
  void Completed(int32_t id) {
    auto calls = calls_.Lock();
    if (const auto call = calls->calls.find(id); call != calls->calls.end() && !call->second.place) {
      call->second.place = calls->next++;
    }
  }

  void Gone(int32_t id) {
    auto calls = calls_.Lock();
    if (auto call = calls->calls.extract(id)) call.mapped().changed->NotifyAll();
  }

  // See Request::make_room_in_turn: the later calls to the same path that have said what they act on wait for this one
  // until it has said, which it can do only once it has its message.
  bool MakeRoom(int32_t id) {
    auto calls = calls_.Lock();
    const auto self = calls->calls.find(id);
    if (self == calls->calls.end() || !self->second.place || self->second.said) return false;
    bool asked = false, fresh = false;
    for (auto& [other_id, other] : calls->calls) {
      if (!other.place || *other.place < *self->second.place || other.path != self->second.path || !other.said ||
          !other.thing) {
        continue;
      }
      // One asked before, for another, gives its room up soon as well.
      fresh |= !std::exchange(other.yielding, true);
      asked = true;
    }
    // Each waits on the call before it.
    if (fresh) {
      for (auto& [other_id, other] : calls->calls) other.changed->NotifyAll();
    }
    return asked;
  }

  // Each waits for the nearest call before it that may act on the same thing, and only that call wakes it.
  void Await(const Context& ctx, int32_t id, std::optional<std::string> thing) {
    auto calls = calls_.Lock();
    const auto self = calls->calls.find(id);
    if (self == calls->calls.end()) return;
    Call& call = self->second;
    // A request read whole before its end was seen takes its place now.
    if (!call.place) call.place = calls->next++;
    call.said = true;
    call.thing = std::move(thing);
    call.changed->NotifyAll();
    if (!call.thing) return;
    const auto conflicts = [&](const Call& earlier) {
      return earlier.place && *earlier.place < *call.place && earlier.path == call.path &&
             (!earlier.said || earlier.thing == call.thing);
    };
    while (true) {
      // The nearest conflicting call before it; the calls of a connection are few (Http2Session::kMaxStreams).
      const std::pair<const int32_t, Call>* before = nullptr;
      for (const auto& other : calls->calls) {
        if (conflicts(other.second) && (!before || *other.second.place > *before->second.place)) before = &other;
      }
      if (!before) return;
      const int32_t earlier = before->first;
      const std::shared_ptr<Condition> changed = before->second.changed;
      const bool moved = changed->Wait(ctx, calls, [&] {
        const auto other = calls->calls.find(earlier);
        return call.yielding || other == calls->calls.end() || !conflicts(other->second);
      });
      if (!moved) throw ctx.Err();
      if (call.yielding) {
        throw Error(Code::kResourceExhausted,
                    "an earlier call on this connection needs the room that this one's message holds; try again");
      }
    }
  }

 private:
  struct Call {
    std::string path;
    std::optional<uint64_t> place;  // once its request is complete
    bool said = false;
    std::optional<std::string> thing;  // once it has said; none for a call that acts on nothing
    bool yielding = false;             // asked to give up for an earlier call: see MakeRoom
    std::shared_ptr<Condition> changed = std::make_shared<Condition>();
  };
  struct Calls {
    std::map<int32_t, Call> calls;
    uint64_t next = 0;
  };
  Guarded<Calls> calls_;
};

class Http2Exchange : public Exchange, Reader {
 public:
  Http2Exchange(const Serving& serving, SharedSession& shared, CallOrder& order, Http2Stream& stream)
      : serving_(serving),
        shared_(shared),
        order_(order),
        stream_(stream),
        pace_(serving.options.body_grace, serving.options.body_min_rate),
        slow_body_(
            serving.slot.limits(), [&shared](bool trickling) { shared.SetTrickling(trickling); }, serving.slot.cut()) {}

  void Serve(const Context& ctx) {
    Request request = serving_.NewRequest(stream_.method, stream_.target, std::move(stream_.headers), stream_.arrived);
    request.body = this;
    const Cleanup gone = [&] { order_.Gone(stream_.id); };
    request.act_in_turn = [this](const Context& ctx, std::optional<std::string> thing) {
      order_.Await(ctx, stream_.id, std::move(thing));
    };
    request.make_room_in_turn = [this] { return order_.MakeRoom(stream_.id); };
    shared_.View(
        [&](const Http2Session&) { request.has_body = !stream_.request_body.ended || stream_.request_body.size(); });
    const CancelScope while_open(ctx, stream_.gone.context());
    // A handler broken off because its connection ends sends nothing more: see SharedSession::Cut.
    if (!Run(while_open, serving_.handler, request) && !abandoned_ && !ctx.Done())
      shared_.Update([&](Http2Session& session) { session.Abort(stream_); });
    shared_.Handled(stream_);
  }

  // A piece at a time, so that what waits for a client that reads slowly is the caller's own bytes, which it counts
  // (as a stream counts each message that it sends), and no more than a piece of a copy of ours: a chat's event of
  // 16 MiB was held twice over while its reader was stalled.
  void Write(const Context& ctx, std::string_view bytes) override {
    do {
      const std::string_view piece = bytes.substr(0, kWritePieceBytes);
      bytes.remove_prefix(piece.size());
      send(piece, false);
      shared_.AwaitTaken(ctx, stream_, kBacklogBytes, kStalledAnswer);
    } while (!bytes.empty());
  }

  // Whatever the socket does not take is the writing thread's to send, so it never leaves a part owed.
  Sent TryWrite(std::string_view bytes) override {
    if (!head_sent_ || abandoned_ || bytes.empty() || stream_.method == "HEAD" || !StatusAllowsBody(status)) {
      return Sent::kNothing;
    }
    return shared_.TrySend(stream_, bytes) ? Sent::kWhole : Sent::kNothing;
  }

 private:
  size_t Read(const Context& ctx, std::span<char> buffer) override {
    const ByteQueue& body = stream_.request_body;
    try {
      return pace_.Read(
          ctx,
          [&](const Context& waiting) {
            return slow_body_.Read(
                waiting.WithTimeout(serving_.options.body_timeout), pace_,
                [&](const Context& reading) {
                  shared_.Await(reading, stream_, [&] { return body.size() > 0 || body.ended; });
                  return shared_.Update([&](Http2Session& session) { return session.ReadBody(stream_, buffer); });
                },
                [&] { return shared_.QuietFor(); });
          },
          [&] {
            return shared_.Behind() || shared_.View([&](const Http2Session&) { return body.size() > 0 || body.ended; });
          });
    } catch (const Error& error) {
      // The stream's place, and the connection's, are given back at once, whatever the handler does next.
      if (error.Is(ErrBodyTooSlow) && !std::exchange(abandoned_, true)) {
        shared_.Update([&](Http2Session& session) { session.Cancel(stream_); });
      }
      throw;
    }
  }

  bool head_sent() const override { return head_sent_; }

  void finish(const Context&) override {
    trailers.Validate();
    send({}, true);
  }

  void send(std::string_view bytes, bool last) {
    if (!head_sent_) {
      headers.Validate();
      headers.RemoveHopByHop();
    }
    shared_.UpdateAndSend([&](Http2Session& session) {
      const bool first = !std::exchange(head_sent_, true);
      if (stream_.closed || abandoned_) return;
      if (stream_.method != "HEAD" && StatusAllowsBody(status)) stream_.response_body.Push(bytes);
      stream_.response_body.ended = last;
      if (last) stream_.trailers = std::move(trailers);
      first ? session.Respond(stream_, status, headers) : session.ResponseBodyChanged(stream_);
    });
  }

  const Serving& serving_;
  SharedSession& shared_;
  CallOrder& order_;
  Http2Stream& stream_;
  BodyPace pace_;
  SlowBodyPlace slow_body_;
  bool head_sent_ = false;
  bool abandoned_ = false;  // the body came too slowly, and the stream was reset
};

class Http2Connection {
 public:
  Http2Connection(const Context& ctx, const Serving& serving, DisconnectWatcher& disconnects, Connection& connection)
      : serving_(serving),
        disconnects_(disconnects),
        connection_(connection),
        shared_(serving.slot, connection),
        handlers_(static_cast<int>(std::min<size_t>(2 * serving.slot.limits().streams(), INT32_MAX))),
        tasks_(ctx) {}

  void Serve() {
    tasks_.Go("http2 writer", [this](const Context& ctx) {
      Try([&] { shared_.WriteTo(ctx, connection_); });
      tasks_.Cancel();
    });
    receive();  // before any GOAWAY, so that a request that came with the preface is served
    while (awaitInput()) receive();
    if (input_ended_) windDown();
    // Cut off before it could say so, as when a drain runs out of time: the client learns which calls were taken.
    if (going_away_ != GoingAway::kSaid && !input_ended_) sayGoAway();
    shared_.Cut();
  }

 private:
  enum class GoingAway { kNo, kProbing, kNoticed, kSaid };

  // A connection without a stream is closed once it has been so for the idle time, however often the client pings, and
  // one is closed when asked, and gives up its place at once. It first asks, with PINGs, whether its client reads: a
  // client that reads nothing while it has no call under way, as gRPC's do but for a look now and then, would find a
  // notice of shutdown only as it sends its next call, and fail that call when it reads the notice first, or lose it to
  // a connection that has closed meanwhile; one too large for it to keep for a retry is lost for good. So the notice
  // goes only once the client has answered a PING sent when it answered the one before, within the grace, or has sent a
  // request, which shows that it reads; until then the connection serves as before, and only a stop, too many others
  // that have left as this one, or the idle time since it began, however the client answers, cut that short. It then
  // closes in two steps, so that a request that crosses the first on the wire is still served, and the client sends its
  // next one on a new connection: the second goes once the client has answered the PING behind the first, and so has
  // read it, however long it takes to look, within a bound. Once it has said which streams it serves, the connection
  // lasts until they are answered, when its session ends, or until it has had none for the grace, when only a part of a
  // request may still be coming.
  bool awaitInput() {
    const Duration limit = serving_.options.idle_timeout;
    const Context& tasks = tasks_.context();
    while (!tasks.Done()) {
      const std::optional<Instant> idle_since = shared_.IdleSince();
      if (serving_.slot.hurried().Done()) {
        if (going_away_ != GoingAway::kSaid) sayGoAway();
        return false;
      }
      if (going_away_ == GoingAway::kProbing && serving_.stopping.Done()) notice();
      // Once it has begun to close, only a stop changes what it waits for.
      Context ends;
      if (going_away_ == GoingAway::kNo) ends = serving_.closing;
      if (going_away_ == GoingAway::kProbing || going_away_ == GoingAway::kNoticed) ends = serving_.stopping;
      if (going_away_ == GoingAway::kNoticed && serving_.stopping.Done()) ends = {};
      const CancelScope or_closing(tasks, ends);
      const CancelScope or_hurried(or_closing.context(), serving_.slot.hurried());
      Context wait = or_hurried.context();
      switch (going_away_) {
        case GoingAway::kNo:
          wait = wait.WithTimeout(limit);
          if (idle_since) wait = wait.WithDeadline(*idle_since + limit);
          break;
        case GoingAway::kProbing:
          wait = wait.WithDeadline(probing_since_ + limit);
          break;
        case GoingAway::kNoticed:
          wait = wait.WithDeadline(noticeAnswerDue());
          break;
        case GoingAway::kSaid:
          if (idle_since && MonotonicNow() - std::max(*idle_since, went_at_) >= kGoAwayGrace) return false;
          wait = wait.WithTimeout(kGoAwayGrace);
          break;
      }
      try {
        shared_.TakingIn(false);
        const bool filled = connection_.Fill(wait, [this](bool taking) { shared_.TakingIn(taking); });
        shared_.TakingIn(filled);
        if (filled) return true;
        input_ended_ = !tasks.Done();
        return false;
      } catch (const Error& error) {
        shared_.TakingIn(false);
        if (tasks.Done() || !(error.Is(ErrDeadlineExceeded) || error.Is(ErrCanceled))) break;
        if (going_away_ == GoingAway::kNoticed) {
          if (MonotonicNow() >= noticeAnswerDue()) sayGoAway();
        } else if (going_away_ == GoingAway::kProbing) {
          if (serving_.stopping.Done() || MonotonicNow() >= probing_since_ + limit) notice();
        } else if (going_away_ == GoingAway::kNo &&
                   (serving_.closing.Done() || (idle_since && shared_.IdleSince() == idle_since))) {
          going_away_ = GoingAway::kProbing;
          probing_since_ = MonotonicNow();
          probe();
          // It has nothing left but to close, and a newcomer may have its place; at a stop none comes.
          if (!serving_.stopping.Done()) serving_.slot.Leave();
          if (serving_.stopping.Done()) notice();
        }
      }
    }
    return false;
  }

  // The client has sent a request, so it reads as it waits for the answer; or it answers PINGs as they come.
  void probed(bool requested) {
    const size_t answered = shared_.View([](const Http2Session& session) { return session.probes_answered(); });
    if (requested) return notice();
    if (answered == probes_answered_) return;
    probes_answered_ = answered;
    if (answered > 1 && MonotonicNow() - probed_at_ < kGoAwayGrace) return notice();
    probe();
  }

  void probe() {
    probed_at_ = MonotonicNow();
    shared_.Update(std::mem_fn(&Http2Session::Probe));
  }

  Instant noticeAnswerDue() {
    const bool reads = shared_.View([](const Http2Session& session) { return session.has_read(); });
    return went_at_ + (reads && !serving_.stopping.Done() ? kNoticeAnswerWait : kGoAwayGrace);
  }

  void notice() {
    going_away_ = GoingAway::kNoticed;
    went_at_ = MonotonicNow();
    shared_.Update(std::mem_fn(&Http2Session::NoticeShutdown));
  }

  void sayGoAway() {
    going_away_ = GoingAway::kSaid;
    went_at_ = MonotonicNow();
    shared_.Update(std::mem_fn(&Http2Session::GoAway));
  }

  // The client has shut down its side of the connection, which leaves it waiting for the answers: those of the
  // requests that it sent whole are still given, behind a GOAWAY, unless the connection breaks first.
  void windDown() {
    shared_.Update(std::mem_fn(&Http2Session::InputEnded));
    const Latch broken;
    const Permit watch = disconnects_.Watch(connection_.socket().fd(), broken);
    const OnCancel cancel(broken.context(), [this] { tasks_.Cancel(); });
    tasks_.context().Wait();
  }

  void receive() {
    const auto [opened, completed, closed] = shared_.Update([&](Http2Session& session) {
      session.Receive(connection_.buffered(), connection_.arrived(), connection_.firstArrived());
      return std::tuple(session.TakeOpened(), session.TakeCompleted(), session.TakeClosed());
    });
    connection_.Consume(connection_.buffered().size());
    for (const auto& stream : closed) stream->gone.Set();
    // Each takes its place before any handler of this read runs, in the order that the requests became complete.
    for (const auto& stream : opened) {
      if (!stream->gone.IsSet()) order_.Came(stream->id, stream->target);
    }
    for (const auto& stream : completed) order_.Completed(stream->id);
    for (const auto& stream : opened) {
      if (!stream->gone.IsSet()) start(stream);
    }
    if (going_away_ == GoingAway::kProbing) probed(!opened.empty());
    // What the client sent before it answered the notice has all come.
    if (going_away_ == GoingAway::kNoticed &&
        shared_.View([](const Http2Session& session) { return session.notice_answered(); })) {
      sayGoAway();
    }
  }

  void start(const std::shared_ptr<Http2Stream>& stream) {
    // Streams that the client has reset count until their handlers return.
    const Permit permit = handlers_.TryAcquire();
    const Permit running = permit ? serving_.slot.limits().TryStartStream() : nullptr;
    const auto handle = [this, stream, permit, running](const Context& ctx) {
      Http2Exchange(serving_, shared_, order_, *stream).Serve(ctx);
    };
    if (!running || Try([&] { tasks_.Go("http2 stream", handle); })) {
      order_.Gone(stream->id);
      shared_.Update([&](Http2Session& session) { session.Refuse(*stream); });
    }
  }

  const Serving& serving_;
  DisconnectWatcher& disconnects_;
  Connection& connection_;
  SharedSession shared_;
  CallOrder order_;
  GoingAway going_away_ = GoingAway::kNo;
  Instant went_at_;        // to the step that going_away_ says
  Instant probing_since_;  // the idle time from then is all that a client that answers PINGs only now and then gets
  Instant probed_at_;      // when the last PING that asks whether the client reads went
  size_t probes_answered_ = 0;
  bool input_ended_ = false;  // the client sends nothing more
  Semaphore handlers_;
  TaskGroup tasks_;
};

}  // namespace

void ServeHttp2(const Context& ctx, const Serving& serving, DisconnectWatcher& disconnects, Connection& connection) {
  Http2Connection(ctx, serving, disconnects, connection).Serve();
}

}  // namespace orvane::http
