/*
 * Drives a real Controller against fake audio, engine and output, and compares the events it emits
 * as short strings. FakeAudio hands over chunks on the thread that calls Hear, and FakeEngine puts
 * the model, sample count and context into its text, so a transcript shows what reached the
 * engine. The journals may be filled from several threads; tests with partial transcripts wait on
 * them instead of sleeping. ControllerTest sets an interval too long for a partial to appear,
 * PartialTest one of a millisecond.
 */
#include "app/controller.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <future>

namespace orvane::voice {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

// What happened, in order, across threads.
class Journal {
 public:
  void Add(std::string entry) {
    const std::lock_guard held(lock_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }

  bool Await(const std::string& entry) {
    std::unique_lock held(lock_);
    // Entries already there count too, so it does not matter whether the entry comes before or
    // after the call. The limit turns a hang into a failed expectation.
    return changed_.wait_for(held, 60s, [&] { return std::ranges::count(entries_, entry) > 0; });
  }

  std::vector<std::string> Take() {
    const std::lock_guard held(lock_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// An event in a few words, without what depends on the clock.
std::string describe(const Event& event) {
  if (const auto* e = std::get_if<event::Ready>(&event)) return "ready " + e->model_id;
  if (const auto* e = std::get_if<event::Recording>(&event)) return "recording " + e->device;
  if (const auto* e = std::get_if<event::Partial>(&event)) return "partial " + e->text;
  if (const auto* e = std::get_if<event::Final>(&event)) return fmt::format("final [{}] {} ms", e->text, e->audio_ms);
  if (const auto* e = std::get_if<event::Error>(&event)) return e->code + ": " + e->message;
  // Whatever is not matched above reads as "unloaded", so a new kind of event needs a line of its
  // own before this one.
  return std::holds_alternative<event::Cancelled>(event) ? "cancelled" : "unloaded";
}

struct FakeOutput : Output {
  void Emit(const Event& event) override {
    // Kept apart from the other events because the throttle goes by the real clock, so how many
    // levels appear may vary. No lock is needed: the tests call Hear on their own thread, and that
    // is where levels arrive.
    if (const auto* level = std::get_if<event::Level>(&event)) return levels.push_back(level->rms);
    events.Add(describe(event));
  }
  void Log(std::string_view message) override { log.Add(std::string(message)); }

  Journal events;
  Journal log;
  std::vector<double> levels;
};

struct FakeAudio : AudioSystem {
  struct Stream : AudioStream {
    explicit Stream(Journal& calls) : calls(calls) {}
    // Shows when the controller lets go of the device, relative to what other threads do.
    ~Stream() override { calls.Add("closed"); }
    Journal& calls;
  };

  bool MicrophoneAllowed() override { return allowed; }
  std::vector<InputDevice> Devices() override { return devices; }
  std::unique_ptr<AudioStream> Open(const InputDevice& device, ChunkHandler on_chunk) override {
    if (device.uid == "broken") throw CaptureError::CannotAttach(device.name);
    // The handler is bound to the Capture, which ends with the recording, so Hear may be called
    // only while one runs.
    deliver = on_chunk;
    return std::make_unique<Stream>(calls);
  }

  void Hear(size_t count, float level, AudioFormat format = {}) {
    const std::vector<float> samples(count, level);
    deliver(format, std::as_bytes(std::span(samples)));
  }

  bool allowed = true;
  // The default stands second, so that taking the default differs from taking the first.
  std::vector<InputDevice> devices = {{"usb", "Headset"}, {"inner", "Built-in", true}, {"broken", "Broken"}};
  ChunkHandler deliver;
  Journal calls;
};

// Its transcripts tell what they were made from: "<model> <sample count> <context>".
struct FakeEngine : SpeechEngine {
  struct Model : SpeechModel {
    Model(FakeEngine& engine, std::string id) : engine(engine), id(std::move(id)) {}
    ~Model() override { engine.calls.Add("unload " + id); }
    std::string Transcribe(Samples samples, const OptionalText& context) override {
      const auto text = fmt::format("{} {} {}", id, samples.size(), context.value_or("-"));
      // Noted before the wait below, so that a test can tell that a transcription has begun and is
      // stuck.
      engine.calls.Add(text);
      // Blocks while stalled is true and returns at once otherwise.
      engine.stalled.wait(true);
      // The white space around the text is there for Recognizer::Transcribe to remove.
      return " " + text + "\n";
    }
    FakeEngine& engine;
    std::string id;
  };

  std::unique_ptr<SpeechModel> LoadModel(const std::string& dir, const std::string& model_id) override {
    if (dir == "bad") throw std::runtime_error("no weights");
    calls.Add("load " + model_id);
    return std::make_unique<Model>(*this, model_id);
  }
  std::vector<float> LoadAudio(const std::string& path) override {
    if (path == "bad") throw std::runtime_error("not audio");
    // All zeros, which trimming would cut to nothing: a transcript that reports 16001 samples
    // proves that files are not trimmed.
    return std::vector<float>(path == "empty" ? 0 : 16001);
  }

  Journal calls;
  std::atomic<bool> stalled = false;
};

class ControllerTest : public testing::Test {
 protected:
  explicit ControllerTest(std::chrono::milliseconds partial_interval = 1h)
      : controller_(audio_, engine_, output_, partial_interval) {}

  // The events since the last call.
  std::vector<std::string> send(const Command& command) {
    controller_.Handle(command);
    return output_.events.Take();
  }

  void record(const OptionalText& context = {}) {
    send(command::Load{"dir", "a"});
    ASSERT_THAT(send(command::Start{context}), ElementsAre("recording Built-in"));
  }

  FakeAudio audio_;
  FakeEngine engine_;
  FakeOutput output_;
  // Last, so that it is destroyed first: its destructor may still join the partial thread and
  // close the stream, which use the fakes above.
  Controller controller_;
};

TEST_F(ControllerTest, AnswersWhenIdle) {
  EXPECT_THAT(send(command::Start{}), ElementsAre("model_missing: load a model first"));
  EXPECT_THAT(send(command::Stop{}), ElementsAre("final [] 0 ms"));
  EXPECT_THAT(send(command::Cancel{}), ElementsAre("cancelled"));
  EXPECT_THAT(send(command::Unload{}), ElementsAre("unloaded"));
  EXPECT_THAT(send(command::Context{"x"}), IsEmpty());
}

TEST_F(ControllerTest, LoadsOnceWarmsUpAndNeverHoldsTwoModels) {
  for (const std::string id : {"a", "a", "b"}) EXPECT_THAT(send(command::Load{"dir", id}), ElementsAre("ready " + id));
  // The second load of "a" leaves no trace. The 8000 samples are the half second of silence that
  // warms a model up, and "a" is gone before "b" loads.
  EXPECT_THAT(engine_.calls.Take(), ElementsAre("load a", "a 8000 -", "unload a", "load b", "b 8000 -"));
}

TEST_F(ControllerTest, OnlyStartBringsTheLastGoodModelBack) {
  send(command::Load{"dir", "a"});
  // The failed load drops "a" from memory but not from what is remembered, so the Start below
  // loads it again.
  EXPECT_THAT(send(command::Load{"bad", "b"}), ElementsAre("model_load: no weights"));
  EXPECT_THAT(send(command::Start{}), ElementsAre("ready a", "recording Built-in"));
  send(command::Cancel{});
  send(command::Unload{});
  EXPECT_THAT(send(command::TranscribeFile{"file"}), ElementsAre("model_missing: load a model first"));
  EXPECT_THAT(send(command::Start{}), ElementsAre("ready a", "recording Built-in"));
}

TEST_F(ControllerTest, ChoosesTheDeviceOrSaysWhyItCannot) {
  send(command::Load{"dir", "a"});
  audio_.allowed = false;
  EXPECT_THAT(send(command::Start{}), ElementsAre("mic_denied: microphone access denied"));
  audio_.allowed = true;
  // The failure leaves the controller idle, as the next Start shows.
  EXPECT_THAT(send(command::Start{.device = "broken"}), ElementsAre("mic_unavailable: cannot capture from Broken"));
  EXPECT_THAT(send(command::Start{.device = "usb"}), ElementsAre("recording Headset"));
  EXPECT_THAT(send(command::Start{}), ElementsAre("busy: already recording"));
  send(command::Cancel{});
  EXPECT_THAT(send(command::Start{.device = "gone"}), ElementsAre("recording Built-in"));
  send(command::Cancel{});
  audio_.devices.clear();
  EXPECT_THAT(send(command::Start{}), ElementsAre("mic_unavailable: no audio input available"));
  // The starts that failed logged nothing, since "capturing from" is written only after the device
  // has opened.
  EXPECT_THAT(output_.log.Take(),
              ElementsAre("capturing from Headset", "device gone not found, using the system default",
                          "capturing from Built-in"));
}

TEST_F(ControllerTest, TranscribesTrimmedSpeechWithTheLatestContext) {
  record("first");
  audio_.Hear(16000, 0.25f);
  audio_.Hear(32000, 0);
  // The first chunk of a recording passes the throttle, and the RMS of a constant signal is its
  // own level.
  EXPECT_EQ(output_.levels.at(0), 0.25);
  // 48000 samples were heard, hence 3000 ms. Trimming keeps the 16000 loud ones and 4000 of the
  // silence after them.
  EXPECT_THAT(send(command::Stop{"last"}), ElementsAre("final [a 20000 last] 3000 ms"));

  record();
  audio_.Hear(16000, 0.25f);
  EXPECT_THAT(send(command::Stop{}), ElementsAre("final [a 16000 -] 1000 ms"));

  record();
  audio_.Hear(80000, 0);
  // Trimming silence leaves no samples, so the engine is not asked, yet the duration is still
  // 80000 samples long.
  EXPECT_THAT(send(command::Stop{}), ElementsAre("final [] 5000 ms"));

  record();
  audio_.Hear(16000, 0.25f);
  send(command::Unload{});
  // The samples outlive the model: the duration is right although there is no text.
  EXPECT_THAT(send(command::Stop{}), ElementsAre("final [] 1000 ms"));
}

TEST_F(ControllerTest, DropsChunksInAnotherFormatWithOneWarning) {
  record();
  output_.log.Take();
  // Each format differs from the default in one field, so each part of the check is met by itself.
  // One warning covers all three.
  for (const AudioFormat format : {AudioFormat{48000}, {.channels = 2}, {.flags = 0}}) audio_.Hear(16000, 1, format);
  audio_.Hear(0, 1);
  EXPECT_THAT(send(command::Stop{}), ElementsAre("final [] 0 ms"));
  EXPECT_THAT(output_.levels, IsEmpty());
  EXPECT_THAT(output_.log.Take(), ElementsAre("unexpected capture format: 48000.0 Hz, 1 ch, flags 1"));
}

TEST_F(ControllerTest, TranscribesFilesUntrimmedBesideARecording) {
  record("spoken");
  audio_.Hear(16000, 0.25f);
  EXPECT_THAT(send(command::TranscribeFile{"file", "filed"}), ElementsAre("final [a 16001 filed] 1000 ms"));
  EXPECT_THAT(send(command::TranscribeFile{"empty"}), ElementsAre("final [] 0 ms"));
  EXPECT_THAT(send(command::TranscribeFile{"bad"}), ElementsAre("audio_file: not audio"));
  send(command::Context{});
  // Neither the file's context nor the empty Context command has replaced "spoken", and the file's
  // samples have not mixed with the recording's.
  EXPECT_THAT(send(command::Stop{}), ElementsAre("final [a 16000 spoken] 1000 ms"));
}

struct PartialTest : ControllerTest {
  PartialTest() : ControllerTest(1ms) {}
};

TEST_F(PartialTest, FollowsTheRecordingItsContextAndItsModel) {
  record("one");
  audio_.Hear(16000, 0.25f);
  EXPECT_TRUE(output_.events.Await("partial a 16000 one"));
  audio_.Hear(16000, 0.25f);
  // Handle rather than send, which would empty the journal and might take the awaited partial with
  // it.
  controller_.Handle(command::Context{"two"});
  controller_.Handle(command::Load{"dir", "b"});
  EXPECT_TRUE(output_.events.Await("partial b 32000 two"));
  // Partials may come before the cancellation but not after it, so only the last event is certain.
  EXPECT_EQ(send(command::Cancel{}).back(), "cancelled");
}

TEST_F(PartialTest, StopClosesTheMicrophoneAtOnceThenWaitsForASlowEngine) {
  record();
  // Set after record, whose warm-up would otherwise block. With no samples yet the engine is not
  // called, so the first call that stalls is the one for 16000.
  engine_.stalled = true;
  audio_.Hear(16000, 0.25f);
  EXPECT_TRUE(engine_.calls.Await("a 16000 -"));
  // Heard while the partial is stuck with its own copy of the samples, so it appears only in the
  // final transcript.
  audio_.Hear(16000, 0.25f);
  // On a thread of its own, since Stop cannot return until the stalled partial ends.
  auto stopped = std::async(std::launch::async, [&] { return send(command::Stop{}); });
  // The engine is still stalled here, so the microphone cannot have waited for it.
  EXPECT_TRUE(audio_.calls.Await("closed"));
  engine_.stalled = false;
  engine_.stalled.notify_all();
  // The partial under way is still delivered, ahead of the final event.
  EXPECT_THAT(stopped.get(), ElementsAre("partial a 16000 -", "final [a 32000 -] 2000 ms"));
}

TEST(LevelThrottle, AllowsOnePerInterval) {
  LevelThrottle throttle;
  std::vector<int> allowed;
  for (int ms = 0; ms < 120; ms += 10) {
    if (throttle.Allow(std::chrono::steady_clock::time_point(ms * 1ms))) allowed.push_back(ms);
  }
  // At 50 ms exactly one interval has passed, which is enough. The refused calls between do not
  // push the next one back.
  EXPECT_THAT(allowed, ElementsAre(0, 50, 100));
}

}  // namespace
}  // namespace orvane::voice
