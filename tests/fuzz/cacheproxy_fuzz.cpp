// What passes through the cache proxy: any body of a call to the Messages endpoint, and any answer to it, plain or
// compressed, an event stream or one object, in pieces of any size. None may crash or hang it, and the journal line
// made of them is valid JSON that reads back as itself.
#include <cstdlib>

#include "http/gzip.h"
#include "metering/cacheproxy/analysis.h"
#include "metering/cacheproxy/usage_tap.h"

using namespace orvane;
using namespace orvane::metering;

namespace {

TokenUsage tapped(bool event_stream, const std::string& encoding, std::string_view answer, size_t piece_bytes) {
  UsageTap tap(event_stream, encoding);
  for (size_t offset = 0; offset < answer.size(); offset += piece_bytes) tap.Feed(answer.substr(offset, piece_bytes));
  return tap.Finish();
}

void requireJournalLine(const JournalLine& line) {
  const std::string text = json::Encode(line);
  const auto again = json::TryDecode<JournalLine>(text);
  if (!ValidUtf8(text) || !again || json::Encode(*again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static PrefixHistory history;  // as the proxy keeps it, across calls
  JournalLine line;
  ObserveRequest(history, bytes, "", line);
  requireJournalLine(line);

  // The first byte picks the size of the pieces in which the answer comes.
  const size_t piece_bytes = bytes.empty() ? 1 : 1 + static_cast<uint8_t>(bytes[0]) % 64;
  const std::string gzipped = http::Gzip(bytes);
  for (const bool event_stream : {true, false}) {
    line.usage = tapped(event_stream, "", bytes, piece_bytes);
    requireJournalLine(line);
    line.usage = tapped(event_stream, "gzip", gzipped, piece_bytes);
    requireJournalLine(line);
    tapped(event_stream, "deflate", bytes, piece_bytes);
  }
  return 0;
}
