// What reaches a window's machinery from outside: frames on ctl.sock, their JSON and numbered input, the meta.json that
// the daemon finds a supervisor by, and the program's own output.
#include "session/pty/shell_integration.h"
#include "session/supervise/wire.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (const auto command = session::CommandScanner().Feed(bytes); command && !ValidUtf8(*command)) std::abort();

  json::TryDecode<session::SessionMeta>(bytes);

  StringReader source(bytes);
  session::FrameReader frames(source);
  Try([&] {
    while (auto frame = frames.Read({})) {
      json::TryDecode<session::WireStatus>(frame->payload);
      if (const auto input = session::NumberedInput::Decode(frame->payload)) {
        if (input->Encode() != frame->payload) std::abort();
      }
      frame->Take<uint64_t>();
    }
  });
  return 0;
}
