// Any output of an agent, or its transcript: no transport or import may crash or hang, and every event must fit into a
// log and come back out of it.
#include "base/files.h"
#include "chat/claude/import.h"
#include "chat/redact.h"
#include "chat/transport.h"

namespace {

// A folder for the whole run, removed at its end.
struct Scratch {
  orvane::Path dir = orvane::MakeTempDir("orvane-fuzz-chat-");
  ~Scratch() { orvane::TryRemoveAll(dir); }
};

const orvane::Path& transcriptPath() {
  static const Scratch scratch;
  static const orvane::Path path = scratch.dir / "transcript.jsonl";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto sink = [](const chat::Event& event) {
    const std::string line = chat::Encode(event);
    if (chat::Encode(chat::Decode(line)) != line) std::abort();
  };
  // Answers come only to what was asked, so the first line waits for the first request.
  struct Agent : Reader, Writer {
    explicit Agent(std::string text) : output(std::move(text)) {}
    void Write(const Context&, std::string_view) override { asked.Set(); }
    size_t Read(const Context& ctx, std::span<char> buffer) override {
      return asked.Wait(ctx) ? output.Read(ctx, buffer) : 0;
    }
    StringReader output;
    Latch asked;
  };
  for (const char* bin : {"claude", "opencode"}) {
    Agent agent(text);
    const auto transport = chat::SpecFor(bin)->make({agent, agent, [&](chat::Event event) noexcept { sink(event); }});
    Try([&] { transport->Start({}, {}); });
    transport->Close({});
  }
  WriteFile(transcriptPath(), text + "\n");
  for (const size_t max_records : {size_t{3}, chat::claude::kMaxImportedRecords}) {
    for (const chat::Event& event : chat::claude::ReadTranscript(transcriptPath(), max_records)) sink(event);
  }
  Try([&] { chat::Decode(text); });
  chat::Redact(text);
  return 0;
}
