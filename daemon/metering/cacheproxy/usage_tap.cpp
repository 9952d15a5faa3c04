/*
 * Turns the pieces of an answer into one TokenUsage. An uncompressed event stream is parsed in
 * Feed, line by line; anything else is gathered in buffer_ and parsed in Finish, after decoding if
 * it is compressed. Both ways end in apply, which folds the figures of one JSON payload into
 * usage_ according to its type. A gathered body that outgrows its limit is dropped, and the usage
 * then keeps its defaults.
 */
#include "metering/cacheproxy/usage_tap.h"

#include <zlib.h>

namespace orvane::metering {
namespace {

// Apart from WireUsage, since Clang 14 takes a nested struct's default member initializers as not yet seen while the
// enclosing struct is being defined, and so finds no default constructor for std::optional<Creation>::emplace.
struct WireCacheCreation {
  int64_t ephemeral_5m_input_tokens = 0, ephemeral_1h_input_tokens = 0;
  void Fields(json::Fields& field) {
    field("ephemeral_5m_input_tokens", ephemeral_5m_input_tokens);
    field("ephemeral_1h_input_tokens", ephemeral_1h_input_tokens);
  }
};

struct WireUsage {
  int64_t input_tokens = 0, cache_creation_input_tokens = 0, cache_read_input_tokens = 0, output_tokens = 0;
  std::optional<WireCacheCreation> cache_creation;

  void Fields(json::Fields& field) {
    field("input_tokens", input_tokens);
    field("cache_creation_input_tokens", cache_creation_input_tokens);
    field("cache_read_input_tokens", cache_read_input_tokens);
    field("output_tokens", output_tokens);
    field("cache_creation", cache_creation);
  }
};

// One shape for both forms of answer: a whole JSON object has id, usage and stop_reason at the top
// level, while stream events may nest them under message or delta. The type decides in apply which
// fields are read.
struct WireEvent {
  struct Message {
    std::string id;
    std::optional<WireUsage> usage;
    void Fields(json::Fields& field) {
      field("id", id);
      field("usage", usage);
    }
  };
  struct Delta {
    std::string stop_reason;
    void Fields(json::Fields& field) { field("stop_reason", stop_reason); }
  };
  struct Failure {
    std::string type;
    void Fields(json::Fields& field) { field("type", type); }
  };
  std::string type, id;
  std::optional<Message> message;
  std::optional<WireUsage> usage;
  std::optional<Delta> delta;
  std::optional<Failure> error;
  std::string stop_reason;

  void Fields(json::Fields& field) {
    field("type", type);
    field("id", id);
    field("message", message);
    field("usage", usage);
    field("delta", delta);
    field("error", error);
    field("stop_reason", stop_reason);
  }
};

// A later event refines the figures; a zero or a missing one never erases them.
void merge(TokenUsage& usage, const std::optional<WireUsage>& wire) {
  if (!wire) return;
  // Figures replace and do not add up, as the counts in message_delta are cumulative. After 1200
  // input and 1 output, an event with 0 input and 350 output leaves 1200 and 350.
  const auto take = [](int64_t& to, int64_t from) {
    if (from != 0) to = from;
  };
  take(usage.input_tokens, wire->input_tokens);
  take(usage.cache_write, wire->cache_creation_input_tokens);
  take(usage.cache_read, wire->cache_read_input_tokens);
  take(usage.output_tokens, wire->output_tokens);
  if (wire->cache_creation) {
    take(usage.cache_write_5m, wire->cache_creation->ephemeral_5m_input_tokens);
    take(usage.cache_write_1h, wire->cache_creation->ephemeral_1h_input_tokens);
  }
}

// `window_bits` as inflateInit2 takes them. False when the header was not valid and nothing came out.
bool inflateInto(std::string& out, std::string_view data, int window_bits, size_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // avail_in is narrower than size_t, so longer input is clipped here and not wrapped round.
  stream.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), UINT32_MAX));
  char chunk[64 * KiB];
  int result = Z_OK;
  // Ends at the limit, at the end of the stream or on an error. Input that breaks off ends it too:
  // with nothing left to read, inflate returns Z_BUF_ERROR. What came out before that is kept.
  while (out.size() < limit && result == Z_OK) {
    const size_t room = std::min(sizeof(chunk), limit - out.size());
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = static_cast<uInt>(room);
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, room - stream.avail_out);
  }
  inflateEnd(&stream);
  // Z_STREAM_END makes a validly compressed empty body a success as well.
  return !out.empty() || result == Z_STREAM_END;
}

}  // namespace

std::optional<std::string> DecodeBody(std::string_view encoding, std::string_view data, size_t limit) {
  std::string out;
  if (encoding == "gzip" || encoding == "x-gzip") {
    // Adding 16 makes zlib expect a gzip header and trailer.
    if (!inflateInto(out, data, 16 + MAX_WBITS, limit)) return std::nullopt;
  } else if (encoding == "deflate") {
    if (!inflateInto(out, data, MAX_WBITS, limit)) {
      out.clear();
      // Servers send "deflate" both with the zlib wrapper and raw, and a negative window size
      // selects raw. The wrapped form goes first because its header can be checked.
      if (!inflateInto(out, data, -MAX_WBITS, limit)) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return out;
}

void UsageTap::Feed(std::string_view bytes) {
  if (event_stream_ && encoding_.empty()) {
    buffer_ += bytes;
    size_t begin = 0;
    // The views given to line() point into buffer_, so nothing it calls may change the buffer; the
    // consumed lines are erased together after the loop.
    for (size_t end; (end = buffer_.find('\n', begin)) != buffer_.npos; begin = end + 1) {
      line(std::string_view(buffer_).substr(begin, end - begin));
    }
    buffer_.erase(0, begin);
    if (buffer_.size() > kTapLineMaxBytes) buffer_.clear();
    return;
  }
  if (over_) return;
  // Once over, later pieces are ignored, so the tail of a body is never parsed as if it were the
  // whole. The swap gives up the memory, which clear() need not do.
  if (buffer_.size() + bytes.size() > kTapBufferMaxBytes) {
    over_ = true;
    std::string().swap(buffer_);
    return;
  }
  buffer_ += bytes;
}

TokenUsage UsageTap::Finish() {
  if (!encoding_.empty() && !over_) buffer_ = DecodeBody(encoding_, buffer_, kTapBufferMaxBytes).value_or("");
  if (!encoding_.empty() && event_stream_) {
    // A compressed stream that broke off still yields the events in the part that decoded.
    for (const std::string_view piece : Split(buffer_, "\n")) line(piece);
  } else if (event_stream_) {
    // A last line that came without its newline is still waiting here.
    if (!buffer_.empty()) line(buffer_);
  } else if (!over_) {
    apply(buffer_);
  }
  std::string().swap(buffer_);
  return usage_;
}

void UsageTap::line(std::string_view text) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  // Lines with the event's name can be passed over, since the payload carries its own type.
  if (!text.starts_with("data:")) return;
  apply(Trim(text.substr(5)));
}

void UsageTap::apply(std::string_view payload) {
  std::optional<WireEvent> event(std::in_place);
  // Broken JSON is dropped. After any other decode error the event is still used with whatever was
  // filled in.
  if (const auto error = json::DecodeInto(payload, *event); error && error->Is(json::ErrSyntax)) return;
  if (event->type == "message") {
    answer_id_ = event->id;
    merge(usage_, event->usage);
    usage_.stop_reason = event->stop_reason;
  } else if (event->type == "message_start") {
    if (event->message) answer_id_ = event->message->id;
    if (event->message) merge(usage_, event->message->usage);
  } else if (event->type == "message_delta") {
    merge(usage_, event->usage);
    if (event->delta && !event->delta->stop_reason.empty()) usage_.stop_reason = event->delta->stop_reason;
  } else if (event->type == "error") {
    if (event->error) usage_.stream_error = event->error->type;
  }
}

}  // namespace orvane::metering
