// What reaches a window's machinery from outside: frames on ctl.sock, their JSON, and the program's own output.
#include "session/pty/shell_integration.h"
#include "session/supervise/wire.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (const auto command = session::CommandScanner().Feed(bytes); command && !ValidUtf8(*command)) std::abort();

  StringReader source(bytes);
  session::FrameReader frames(source);
  Try([&] {
    while (auto frame = frames.Read({})) {
      json::TryDecode<session::WireStatus>(frame->payload);
      frame->Take<uint64_t>();
    }
  });
  return 0;
}
