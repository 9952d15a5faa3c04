// Reads the token usage out of one answer of the Messages API while the answer passes to the client: an event stream,
// or one JSON object, either perhaps compressed. It sees a copy of each piece and never holds the answer up. Its memory
// is bounded: 1 MiB of unfinished line for a plain stream, else 8 MiB kept and 8 MiB decoded. For one thread.
#pragma once

#include "metering/cacheproxy/journal.h"

namespace orvane::metering {

inline constexpr size_t kTapLineMaxBytes = 1 * MiB;
inline constexpr size_t kTapBufferMaxBytes = 8 * MiB;

class UsageTap {
 public:
  // `encoding` is the answer's Content-Encoding, trimmed and in lower case; "" for none.
  UsageTap(bool event_stream, std::string encoding) : event_stream_(event_stream), encoding_(std::move(encoding)) {}

  void Feed(std::string_view bytes);

  // The figures of all that was fed, the provisional ones of a broken stream too. Call it once.
  TokenUsage Finish();

  // The model's id of the answer ("msg_..."): from its first event in a plain stream, else once it is finished. ""
  // until then, and for an answer that names none.
  const std::string& AnswerID() const { return answer_id_; }

 private:
  void line(std::string_view text);
  void apply(std::string_view payload);

  const bool event_stream_;
  const std::string encoding_;
  std::string buffer_;
  bool over_ = false;
  TokenUsage usage_;
  std::string answer_id_;
};

// A compressed body as far as it decodes, at most `limit` bytes; nothing for an encoding that is not known.
std::optional<std::string> DecodeBody(std::string_view encoding, std::string_view data, size_t limit);

}  // namespace orvane::metering
