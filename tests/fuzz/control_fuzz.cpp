// Any stream on a chat window's control socket: the supervisor cuts it into requests that write and read back as
// themselves, and stops at the first that is not one. And any line that comes back to the daemon: an answer read from
// it writes and reads back as itself too.
#include <cstdlib>

#include "chat/supervisor/request_reader.h"

using namespace orvane;
using namespace orvane::chat;

namespace {

template <class T>
void requireRoundTrip(const T& value) {
  const std::string text = json::Encode(value);
  const auto again = json::TryDecode<T>(text);
  if (!again || json::Encode(*again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  StringReader source(bytes);
  RequestReader requests(source);
  Try([&] {
    while (const auto request = requests.Next({})) requireRoundTrip(*request);
  });
  for (const std::string_view line : Split(bytes, "\n")) {
    if (const auto response = json::TryDecode<Response>(line)) requireRoundTrip(*response);
  }
  return 0;
}
