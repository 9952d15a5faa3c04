// Any output of an agent, or its transcript: no transport or import may crash or hang, and every event must fit into a
// log and come back out of it. And any stream on a chat's control socket: what the supervisor takes for an object
// there, the JSON reader takes too.
#include "base/files.h"
#include "chat/claude/import.h"
#include "chat/redact.h"
#include "chat/supervisor/request_reader.h"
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

// Aborts at an object that the scanner ends and the JSON reader refuses, unless it may be nested too deep for the
// reader.
void checkObjects(std::string_view stream) {
  using Step = orvane::chat::ObjectScanner::Step;
  orvane::chat::ObjectScanner scanner;
  size_t begin = 0;
  for (size_t at = 0; at < stream.size(); ++at) {
    const Step step = scanner.Feed(stream[at]);
    if (step == Step::kBad) return;
    if (step == Step::kMore && scanner.inside()) continue;
    const std::string_view object = stream.substr(begin, at + 1 - begin);
    begin = at + 1;
    if (step == Step::kMore) continue;  // white space between objects
    const auto opened = std::ranges::count(object, '{') + std::ranges::count(object, '[');
    if (opened <= 1000 && !orvane::json::Valid(object)) std::abort();
  }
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
  checkObjects(text);
  return 0;
}
