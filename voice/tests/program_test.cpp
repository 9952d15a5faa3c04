// The built program, with the real model, recorded speech and a private sound server.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "tests/child.h"

namespace orvane::voice {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using namespace std::chrono_literals;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;

const fs::path kModel = SPHINX_MODEL_ROOT "/en-us";
const fs::path kSpeech = SPHINX_MODEL_ROOT "/../test/data/goforward.raw";  // 16 kHz, 16 bits, mono.
constexpr int kSpeechMs = 2786;
constexpr char kWords[] = "go forward ten meters";

fs::path makeHome() {
  // mkdtemp fills in the Xs in place, so the string then holds the real name.
  std::string pattern = fs::temp_directory_path() / "voice-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make " + pattern);
  return pattern;
}

// Each test gets a fresh home directory and a program running in it; the sound server is started
// on request. `home_` must be declared before `voice_`, which is started there.
class Program : public testing::Test {
 protected:
  ~Program() override {
    // The server goes first, so that it isn't still using the directory while that is removed.
    server_.reset();
    fs::remove_all(home_);
  }

  // Gives the wait status, 0 for a normal exit with code 0. The output isn't read, so a command
  // that writes more than the socket buffers would hang here.
  int run(std::vector<std::string> arguments) { return Child(home_, std::move(arguments)).Wait(); }

  // Writes the recorded speech to a file: sox's output options, the file's name, then its effects.
  void convertSpeech(std::vector<std::string> output) {
    // The input's format must be spelled out before its name, because raw audio has no header.
    // Relative output names land in the home directory.
    output.insert(output.begin(), {"sox", "-R", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", kSpeech});
    ASSERT_EQ(run(output), 0);
  }

  // What is played into the sink "room" reaches the source "mic".
  void startSoundServer() {
    server_.emplace(
        home_, std::vector<std::string>{
                   "pulseaudio", "-n", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm", "--log-level=error",
                   "-L", "module-null-sink sink_name=room norewinds=1", "-L",
                   "module-remap-source master=room.monitor source_name=mic source_properties=device.description=Desk",
                   "-L", fmt::format("module-native-protocol-unix socket={}/sound auth-anonymous=1", home_.string())});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The socket's file can exist before the server answers, hence the second check.
    while (!fs::exists(home_ / "sound") || run({"pactl", "info"}) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sound server did not start";
      std::this_thread::sleep_for(10ms);
    }
  }

  // At the end of the output `value` throws, which fails the test.
  object next() { return boost::json::parse(voice_.ReadLine().value()).as_object(); }

  // The answer to a command, past the running commentary of a recording.
  object ask(const object& command) {
    voice_.WriteLine(boost::json::serialize(command));
    for (;;) {
      // Anything else counts as the answer, errors included.
      if (object event = next(); event["ev"] != "level" && event["ev"] != "partial") return event;
    }
  }

  object load(const fs::path& dir = kModel) { return ask({{"op", "load"}, {"dir", dir.string()}, {"model_id", "en"}}); }
  object transcribe(std::string_view path) { return ask({{"op", "transcribe_file"}, {"path", path}}); }

  const fs::path home_ = makeHome();
  std::optional<Child> server_;
  Child voice_{home_, {VOICE_PROGRAM}};
};

TEST_F(Program, TranscribesFiles) {
  ASSERT_EQ(load()["ev"], "ready");
  // The same model again is expected to cost no loading time.
  EXPECT_EQ(load()["load_ms"], 0);
  convertSpeech({"plain.wav"});
  // Two channels at another rate, the left one silent and the right one carrying the speech.
  convertSpeech({"-r", "44100", "right.flac", "remix", "0", "1"});
  for (const char* name : {"plain.wav", "right.flac"}) {
    object result = transcribe(name);
    EXPECT_EQ(result["text"], kWords) << name;
    EXPECT_EQ(result["audio_ms"], kSpeechMs) << name;
  }
  // Without dithering the samples are exact zeros.
  convertSpeech({"-D", "silent.wav", "vol", "0"});
  EXPECT_EQ(transcribe("silent.wav")["text"], "");
}

TEST_F(Program, LosesNoWordsOfALongFile) {
  load();
  convertSpeech({"long.wav", "repeat", "11"});
  // Repeating 11 times plays the speech 12 times in all. The last word of each round may vary.
  EXPECT_THAT(transcribe("long.wav")["text"].as_string().c_str(), ContainsRegex("^(go forward ten [a-z]+ ?){12}$"));
}

// The most that the process has held since the last call, in bytes.
int64_t peakMemory(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  // Stays negative when the line isn't found, which the caller's check for a positive value
  // catches.
  int64_t kib = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) kib = std::stoll(line.substr(6));
  }
  // Writing 5 resets the peak to what the process holds now, so the next call covers just the time
  // in between.
  std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
  return kib * 1024;
}

TEST_F(Program, HoldsAFileOfAHighRateAtTheRateItTranscribes) {
  load();
  convertSpeech({"-r", "384000", "high.wav", "repeat", "10"});
  const int64_t before = peakMemory(voice_.Pid());
  ASSERT_GT(before, 0);
  object result = transcribe("high.wav");
  EXPECT_THAT(result["text"].as_string().c_str(), ContainsRegex("^(go forward ten [a-z]+ ?){11}$"));
  // Holding the file's audio whole at its own rate, 24 times what it is resampled to, cost 50 times that.
  const int64_t resampled = result["audio_ms"].as_int64() * 16 * sizeof(float);
  // Eleven rounds last about 30.6 s, so `resampled` is about 1.96 MB at 64 bytes per millisecond,
  // and the growth must stay under 24 times that, about 47 MB.
  EXPECT_LT(peakMemory(voice_.Pid()) - before, 384 / 16 * resampled) << "resampled to " << resampled << " bytes";
}

TEST_F(Program, OutlivesBadInput) {
  EXPECT_EQ(ask({{"op", "dance"}})["code"], "bad_command");
  // The relative folder is looked up in the program's working directory, the test's home.
  EXPECT_EQ(load("nowhere")["message"], "cannot read nowhere/en-us/mdef: No such file or directory");
  EXPECT_EQ(transcribe("a.wav")["code"], "model_missing");
  // Needed for the cases below, which would otherwise fail for want of a model.
  load();

  convertSpeech({"a.wav"});
  convertSpeech({"cut.flac"});
  // The header survives, but the audio breaks off midway.
  fs::resize_file(home_ / "cut.flac", fs::file_size(home_ / "cut.flac") / 2);
  std::ofstream(home_ / "junk.wav") << "RIFF and nothing like audio";
  // Opening a pipe that nobody writes to would block a plain reader forever.
  ASSERT_EQ(mkfifo((home_ / "pipe").c_str(), 0600), 0);
  // The explicit length keeps the zero byte. Cut off there, the name would be that of the good
  // a.wav.
  const std::string paths[] = {"absent.wav", "junk.wav", "cut.flac", "pipe", ".", std::string("a.wav\0x", 7)};
  for (const auto& path : paths) EXPECT_EQ(transcribe(path)["code"], "audio_file") << path;

  // No sound server was started, so its socket doesn't exist.
  EXPECT_EQ(ask({{"op", "devices"}})["list"], boost::json::array());
  EXPECT_EQ(ask({{"op", "start"}})["message"], "no audio input available");
  EXPECT_EQ(voice_.Wait(), 0);
}

// One process meets all the damaged copies in turn and must still load the intact model
// afterwards.
TEST_F(Program, OutlivesDamagedModels) {
  for (const fs::path file : {"en-us/mdef", "en-us/means", "en-us/sendump", "en-us.lm.bin"}) {
    const fs::path dir = home_ / file.filename();
    fs::copy(kModel, dir, fs::copy_options::recursive);
    // Each copy has a single file cut to 1000 bytes, so a failure points at that file.
    fs::resize_file(dir / file, 1000);
    EXPECT_EQ(load(dir)["code"], "model_load") << file;
  }
  EXPECT_EQ(load()["ev"], "ready");
}

TEST_F(Program, RefusesModelFilesThatAreNoFiles) {
  // The library opens the files that it expects, and those that it merely looks for, in the acoustic model's folder.
  for (const fs::path file : {"en-us/noisedict", "en-us/mixture_weights"}) {
    const fs::path dir = home_ / file.filename();
    fs::copy(kModel, dir, fs::copy_options::recursive);
    // Does nothing if the model lacks the file; mkfifo would fail if it were still there.
    fs::remove(dir / file);
    ASSERT_EQ(mkfifo((dir / file).c_str(), 0600), 0);
    EXPECT_EQ(std::string(load(dir)["message"].as_string()),
              "cannot read " + (dir / file).string() + ": not a regular file");
  }
}

TEST_F(Program, TranscribesTheMicrophone) {
  startSoundServer();
  // The sink's own monitor is a source too, but must not be listed.
  EXPECT_EQ(ask({{"op", "devices"}})["list"], boost::json::parse(R"([{"default":true,"name":"Desk","uid":"mic"}])"));
  load();
  convertSpeech({"speech.wav", "pad", "0.5", "0.5"});
  ASSERT_EQ(ask({{"op", "start"}, {"device", "mic"}})["device"], "Desk");
  // Returns once the speech has been played. The events sent meanwhile wait in the socket for the
  // loop below.
  ASSERT_EQ(run({"paplay", "--device=room", "speech.wav"}), 0);

  bool heard = false;
  // The empty first event passes the test and lets the loop begin. A nonzero level must arrive
  // before the first partial text.
  for (object event; event["ev"] != "partial"; event = next()) heard |= event["ev"] == "level" && event["rms"] != 0;
  EXPECT_TRUE(heard);

  // What was recorded outlasts the server.
  server_.reset();
  object result = ask({{"op", "stop"}});
  EXPECT_THAT(result["text"].as_string().c_str(), HasSubstr("go forward ten"));
  EXPECT_GE(result["audio_ms"].as_int64(), kSpeechMs);
}

TEST_F(Program, AbandonsARecordingAtTheEndOfInput) {
  startSoundServer();
  load();
  EXPECT_EQ(ask({{"op", "start"}})["ev"], "recording");
  EXPECT_EQ(ask({{"op", "cancel"}})["ev"], "cancelled");
  EXPECT_EQ(ask({{"op", "start"}})["ev"], "recording");
  // Input ends with the second recording still running. The output stays readable after the exit,
  // so the loop below can check all that is left of it.
  EXPECT_EQ(voice_.Wait(), 0);
  while (const auto line = voice_.ReadLine()) EXPECT_THAT(*line, Not(HasSubstr("final")));
}

}  // namespace
}  // namespace orvane::voice
