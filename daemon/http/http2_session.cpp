/*
 * Drives nghttp2 as the server's end of a connection. Receive feeds it the client's bytes, and its
 * callbacks build the Http2Stream objects, fill their request bodies and queue them as opened,
 * completed or closed for the owner to take. Answers go the other way: Respond submits a head, and
 * nghttp2 pulls the body out of `response_body` while TakeOutput collects frames. What the other
 * methods submit is only queued until TakeOutput fetches it. The counts of unread and owed bytes
 * are kept along the way and decide when the client gets more of the connection's window.
 */
#include "http/http2_session.h"

#include <nghttp2/nghttp2.h>

#include "base/collections.h"
#include "http/http1.h"

namespace orvane::http {
namespace {

constexpr uint32_t kStreamWindowBytes = 1 * MiB;
constexpr uint32_t kConnectionWindowBytes = 16 * MiB;
constexpr size_t kKeptQueueBytes = 16 * KiB;
// What the PING that follows a notice of shutdown carries, to tell its answer from those of other pings.
constexpr uint8_t kNoticePing[8] = {'g', 'o', 'i', 'n', 'g', 'a', 'w', 'y'};
// And the PING that asks, before any notice, whether the client reads.
constexpr uint8_t kProbePing[8] = {'r', 'e', 'a', 'd', 'i', 'n', 'g', '?'};

// The payload has to match too, as the answers to both of our pings are otherwise alike.
bool isAnswerTo(const nghttp2_frame& frame, const uint8_t (&ping)[8]) {
  return frame.hd.type == NGHTTP2_PING && (frame.hd.flags & NGHTTP2_FLAG_ACK) &&
         std::equal(std::begin(ping), std::end(ping), frame.ping.opaque_data);
}

std::string_view textOf(const uint8_t* bytes, size_t size) { return {reinterpret_cast<const char*>(bytes), size}; }

// nghttp2 copies the fields and lowers their names.
nghttp2_nv fieldOf(std::string_view name, std::string_view value) {
  // nghttp2_nv takes pointers to mutable bytes, though nghttp2 does not write through them.
  const auto bytes = [](std::string_view text) { return reinterpret_cast<uint8_t*>(const_cast<char*>(text.data())); };
  return {bytes(name), bytes(value), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The result points into `headers`, which must live until nghttp2 has copied the fields in the
// submit call.
std::vector<nghttp2_nv> fieldsOf(const Headers& headers, std::vector<nghttp2_nv> fields = {}) {
  for (const auto& [name, value] : headers) fields.push_back(fieldOf(name, value));
  return fields;
}

// The type is checked first because the same bit means ACK on a SETTINGS or PING frame.
bool endsStream(const nghttp2_frame& frame) {
  return (frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA) &&
         (frame.hd.flags & NGHTTP2_FLAG_END_STREAM);
}

// Trailers come as HEADERS too, but in another category, and so do not count as a new request.
bool isRequestHead(const nghttp2_frame& frame) {
  return frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST;
}

}  // namespace

// Pop only moves `taken_` forward; the bytes it passed are dropped here. After "abcdef" and a Pop
// of 4, pushing "gh" leaves "efgh" with `taken_` back at 0.
void ByteQueue::Push(std::string_view bytes) {
  bytes_.erase(0, std::exchange(taken_, 0));
  bytes_ += bytes;
}

size_t ByteQueue::Pop(std::span<char> buffer) {
  const size_t count = bytes_.copy(buffer.data(), buffer.size(), taken_);
  taken_ += count;
  // Once drained, a queue that has grown large gives its memory back, so that an idle stream does
  // not keep it. `taken_` must go to zero with it, or size() would wrap around.
  if (size() == 0 && bytes_.capacity() > kKeptQueueBytes) {
    std::string().swap(bytes_);
    taken_ = 0;
  }
  return count;
}

struct Http2Session::Callbacks {
  static Http2Session& self(void* user) { return *static_cast<Http2Session*>(user); }

  static Http2Stream* find(void* user, int32_t id) {
    // Null for a stream whose head is not complete, for one already closed, and for id 0, the
    // connection itself.
    const auto* stream = Find(self(user).streams_, id);
    return stream ? stream->get() : nullptr;
  }

  // A head behind which the client sent something else came before that, perhaps long before: of another stream, or of
  // the connection itself, as its answer to settings that the server sent only once it went on after standing still.
  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* head, void* user) {
    Http2Session& session = self(user);
    // With `arrived` 9 and `first_arrived` 5, two heads in one Receive come out as 5 for the
    // first, corrected when the second one's frame begins, and 9 for the second.
    for (Http2Stream* stream : session.received_heads_) {
      if (stream->id != head->stream_id) stream->arrived = session.receiving_first_arrived_;
    }
    return 0;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (isRequestHead(*frame)) self(user).arriving_ = std::make_shared<Http2Stream>();
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name_bytes, size_t name_size,
                      const uint8_t* value_bytes, size_t value_size, uint8_t, void* user) {
    if (!isRequestHead(*frame)) return 0;
    Http2Stream& stream = *self(user).arriving_;
    // Adding the size of a Field for each one makes many tiny fields reach the limit too, as they
    // cost memory beyond their text.
    stream.header_bytes += name_size + value_size + sizeof(Headers::Field);
    // This error makes nghttp2 reset the one stream and go on with the connection. onFrameReceived
    // is not called for that head, so the stream never enters `streams_`.
    if (stream.header_bytes > kMaxHeadBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view name = textOf(name_bytes, name_size), value = textOf(value_bytes, value_size);
    if (name == ":method") stream.method = value;
    if (name == ":path") stream.target = value;
    // Kept as a Host field, so that a handler finds the host where HTTP/1.1 has it.
    if (name == ":authority") stream.headers.Add("host", value);
    // A Host field beside the :authority must name the same (RFC 9113, section 8.3.1), and is then the same field.
    // nghttp2 refuses a second one.
    if (name == "host" && stream.headers.Has("host") && stream.headers.Get("host") == value) return 0;
    if (!name.starts_with(':')) stream.headers.Add(name, value);
    return 0;
  }

  static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (isAnswerTo(*frame, kNoticePing)) self(user).notice_answered_ = true;
    if (isAnswerTo(*frame, kProbePing)) ++self(user).probes_answered_;
    if ((frame->hd.type == NGHTTP2_SETTINGS || frame->hd.type == NGHTTP2_PING) &&
        (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      self(user).has_read_ = true;
    }
    // Registers the stream before the check for its end below, so that a request without a body,
    // whose head also ends the stream, is found there and becomes both opened and completed.
    if (Http2Session& session = self(user); isRequestHead(*frame)) {
      session.arriving_->id = frame->hd.stream_id;
      session.arriving_->arrived = session.receiving_arrived_;
      // A plain pointer is enough: `opened_` and `closed_` share ownership, nobody can take from
      // them during Receive, and the list is cleared as Receive ends.
      session.received_heads_.push_back(session.arriving_.get());
      session.streams_.emplace(frame->hd.stream_id, session.arriving_);
      session.count(*session.arriving_, true);
      session.opened_.push_back(std::move(session.arriving_));
    }
    if (Http2Stream* stream = find(user, frame->hd.stream_id); stream && endsStream(*frame)) {
      stream->request_body.ended = true;
      stream->changed.NotifyAll();
      Http2Session& session = self(user);
      session.completed_.push_back(session.streams_.at(frame->hd.stream_id));
    }
    return 0;
  }

  static int onData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* bytes, size_t size, void* user) {
    Http2Stream* stream = find(user, id);
    if (!stream) {
      // The dropped bytes still used up the connection's window. With automatic updates off, they
      // must be given back here or the window would shrink for good.
      nghttp2_session_consume_connection(session, size);
      return 0;
    }
    stream->request_body.Push(textOf(bytes, size));
    stream->changed.NotifyAll();
    // The two counts part ways from here: `unread_bytes_` falls as handlers read or streams close,
    // `owed_bytes_` only when settle() gives the window back.
    self(user).unread_bytes_ += size;
    self(user).owed_bytes_ += size;
    self(user).settle();
    return 0;
  }

  static int onFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    const int32_t id = frame->hd.stream_id;
    // The answer is complete while the client is still sending. The query returns -1 for a stream
    // that is gone, which needs no reset.
    if (endsStream(*frame) && nghttp2_session_get_stream_remote_close(session, id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);  // nobody wants the rest
    }
    return 0;
  }

  static int onStreamClosed(nghttp2_session*, int32_t id, uint32_t, void* user) {
    // Nothing is found for a stream whose head was never completed.
    if (auto entry = self(user).streams_.extract(id)) {
      // Must come before `closed` is set, since count() ignores closed streams. What is unread
      // leaves the total here as well, and ReadBody does not subtract it again; a handler can
      // still read it, as the stream is shared.
      self(user).count(*entry.mapped(), false);
      self(user).unread_bytes_ -= entry.mapped()->request_body.size();
      self(user).settle();
      entry.mapped()->closed = true;
      entry.mapped()->changed.NotifyAll();
      self(user).closed_.push_back(std::move(entry.mapped()));
    }
    return 0;
  }

  static ssize_t provideBody(nghttp2_session* session, int32_t id, uint8_t* buffer, size_t size, uint32_t* flags,
                             nghttp2_data_source*, void* user) {
    Http2Stream& stream = *find(user, id);
    const size_t count = stream.response_body.Pop({reinterpret_cast<char*>(buffer), size});
    // More is left than fitted into this frame, so it is too early to report an end or wake
    // whoever waits for the queue to drain.
    if (stream.response_body.size() > 0) return count;
    stream.changed.NotifyAll();
    // Deferred, nghttp2 does not ask for this stream again until ResponseBodyChanged resumes it.
    if (!stream.response_body.ended) return count > 0 ? static_cast<ssize_t>(count) : ssize_t{NGHTTP2_ERR_DEFERRED};
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // The last DATA frame must then not end the stream; the HEADERS frame with the trailers does.
    if (!stream.trailers.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      const auto fields = fieldsOf(stream.trailers);
      nghttp2_submit_trailer(session, id, fields.data(), fields.size());
    }
    return count;
  }
};

Http2Session::Http2Session(uint32_t max_streams) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* options = nullptr;
  // nghttp2 copies both objects into the session, so they can go on any way out of the
  // constructor.
  const Cleanup release = [&] {
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_option_del(options);
  };
  if (nghttp2_session_callbacks_new(&callbacks) || nghttp2_option_new(&options)) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, Callbacks::onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::onFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::onData);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::onFrameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::onStreamClosed);
  // Otherwise nghttp2 would reopen the windows as data arrives, however slowly handlers read. Now
  // only the consume calls do.
  nghttp2_option_set_no_auto_window_update(options, true);
  nghttp2_option_set_no_closed_streams(options, true);
  if (nghttp2_session_server_new2(&session_, callbacks, this, options)) throw std::bad_alloc();

  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindowBytes}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 stands for the connection. Its window is not governed by the initial window size in
  // the settings, which applies to streams alone.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindowBytes);
}

Http2Session::~Http2Session() { nghttp2_session_del(session_); }

void Http2Session::Receive(std::string_view bytes, Instant arrived, Instant first_arrived) {
  receiving_arrived_ = arrived;
  receiving_first_arrived_ = std::min(first_arrived, arrived);
  received_bytes_ += bytes.size();
  const Cleanup forget = [&] { received_heads_.clear(); };
  const ssize_t result =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (result < 0) throw Error("http2: {}", nghttp2_strerror(result));
}

// nghttp2 hands out one piece at a time, valid until its next call, hence the copy. A piece is not
// split, so the output may pass `max_bytes` by the rest of its last one. Sending can also close
// streams, so TakeClosed may have something new afterwards.
std::string Http2Session::TakeOutput(size_t max_bytes) {
  std::string output;
  while (output.size() < max_bytes) {
    const uint8_t* bytes;
    const ssize_t size = nghttp2_session_mem_send(session_, &bytes);
    if (size < 0) throw Error("http2: {}", nghttp2_strerror(size));
    if (size == 0) break;
    output += textOf(bytes, size);
  }
  return output;
}

// Gives back the stream's own window by what was read, while the connection's is left to settle().
size_t Http2Session::ReadBody(Http2Stream& stream, std::span<char> buffer) {
  const size_t count = stream.request_body.Pop(buffer);
  if (stream.closed) return count;  // no longer counted
  nghttp2_session_consume_stream(session_, stream.id, count);
  unread_bytes_ -= count;
  settle();
  return count;
}

// The connection's window is returned before handlers have read, as long as 16 MiB or less is
// unread. Past that, the client can send at most what is left of its 16 MiB window, so about 32
// MiB may pile up, and reading or a closed stream brings the total down again.
void Http2Session::settle() {
  if (unread_bytes_ > kMaxUnreadBytes || owed_bytes_ == 0) return;
  nghttp2_session_consume_connection(session_, owed_bytes_);
  owed_bytes_ = 0;
}

void Http2Session::Respond(Http2Stream& stream, int status, const Headers& headers) {
  const std::string status_text = std::to_string(status);
  // The pseudo-header has to precede the ordinary fields. `status_text` is a variable of its own
  // because the field only points to it.
  const auto fields = fieldsOf(headers, {fieldOf(":status", status_text)});
  const nghttp2_data_provider body{.read_callback = Callbacks::provideBody};
  nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(), &body);
}

// To be called after a push to `response_body` or after setting its `ended`: a deferred body is
// otherwise not asked for again, and the answer would stop there.
void Http2Session::ResponseBodyChanged(Http2Stream& stream) { nghttp2_session_resume_data(session_, stream.id); }

size_t Http2Session::SendWindow(const Http2Stream& stream) const {
  const int32_t window = std::min(nghttp2_session_get_stream_remote_window_size(session_, stream.id),
                                  nghttp2_session_get_remote_window_size(session_));
  // A stream's window turns negative when the client lowers its initial size after data was sent,
  // and -1 stands for a stream that is gone. Converted to size_t, either would be huge.
  return std::max(window, 0);
}

// REFUSED_STREAM tells the client that the request was not processed and may be sent again.
void Http2Session::Refuse(Http2Stream& stream) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_REFUSED_STREAM);
  Handled(stream);
}

void Http2Session::Handled(Http2Stream& stream) {
  stream.handled = true;
  count(stream, false);
}

void Http2Session::Stalled(Http2Stream& stream, bool stalled) {
  // After Handled the stream must not be counted again, even if its client resumes taking the
  // answer.
  if (!stream.handled) count(stream, !stalled);
}

// The flag makes repeated calls harmless, so each stream adds at most one to `handling_`. A closed
// stream was already taken off by onStreamClosed; counting it again would leave the number too
// high for good.
void Http2Session::count(Http2Stream& stream, bool handling) {
  if (stream.closed || stream.handling == handling) return;
  stream.handling = handling;
  handling ? ++handling_ : --handling_;
}

// What the stream had yet to send goes at once: none of it will be sent, and a client that has stopped reading would
// keep it for as long as its connection lasts, the reset waiting behind it.
void Http2Session::Abort(Http2Stream& stream) {
  if (stream.closed) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  // The new queue is empty and not ended, so provideBody, if asked once more, defers instead of
  // ending the broken answer as if it were whole.
  stream.response_body = {};
}

void Http2Session::Cancel(Http2Stream& stream) {
  if (!stream.closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
}

void Http2Session::Probe() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kProbePing); }

void Http2Session::NoticeShutdown() {
  nghttp2_submit_shutdown_notice(session_);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kNoticePing);
}

void Http2Session::GoAway() {
  // The highest stream that reached our callbacks. The client learns that any later one was not
  // processed.
  const int32_t last_served = nghttp2_session_get_last_proc_stream_id(session_);
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last_served, NGHTTP2_NO_ERROR, nullptr, 0);
}

void Http2Session::InputEnded() {
  GoAway();
  // Cancel only queues a reset, and the stream leaves `streams_` when that is sent, so the map
  // does not change during the loop. Streams with a whole request are left to finish their
  // answers.
  for (const auto& [id, stream] : streams_) {
    if (!stream->request_body.ended) Cancel(*stream);
  }
  // A stream whose head is still coming has no number of ours yet; it is the last that the session took.
  if (const int32_t last = nghttp2_session_get_last_proc_stream_id(session_); arriving_ && !streams_.contains(last)) {
    // Cancel cannot be used, as `arriving_` gets its id only in onFrameReceived.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, last, NGHTTP2_CANCEL);
  }
}

// Becomes true after a GOAWAY, once the last stream is closed and the queued frames have been
// taken.
bool Http2Session::finished() const {
  return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
}

}  // namespace orvane::http
