#include "backends/sphinx_engine.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "backends/audio_file.h"
#include "backends/owned.h"

namespace orvane::voice {
namespace {

constexpr unsigned kTrialLimitSeconds = 60;

// The decoder's time and memory grow faster than an utterance does, so long audio is cut at pauses.
constexpr size_t kMaxUtteranceSamples = 30 * kSampleRateHz;
constexpr size_t kPauseSamples = kSampleRateHz / 5;

using Decoder = Owned<ps_decoder_t, ps_free>;

struct ModelFiles {
  std::string acoustic;
  std::string language;
  std::string dictionary;
};

ModelFiles findModel(const std::string& dir) {
  ModelFiles files{dir + "/en-us", dir + "/en-us.lm.bin", dir + "/cmudict-en-us.dict"};
  for (const char* name : {"/mdef", "/means", "/variances", "/transition_matrices", "/feat.params"}) {
    RequireRegularFile(files.acoustic + name);
  }
  // The library opens these where they are, so a named pipe among them would keep it waiting.
  for (const char* name : {"/mixture_weights", "/sendump", "/noisedict", "/feature_transform", "/senmgau"}) {
    std::error_code absent;
    if (std::filesystem::exists(files.acoustic + name, absent)) RequireRegularFile(files.acoustic + name);
  }
  RequireRegularFile(files.language);
  RequireRegularFile(files.dictionary);
  return files;
}

// Null when the library refuses the files.
Decoder openDecoder(const ModelFiles& files) {
  const Owned<cmd_ln_t, cmd_ln_free_r> config(cmd_ln_init(nullptr, ps_args(), TRUE,           //
                                                          "-hmm", files.acoustic.c_str(),     //
                                                          "-lm", files.language.c_str(),      //
                                                          "-dict", files.dictionary.c_str(),  //
                                                          "-mmap", "no",  // The files may change under us.
                                                          nullptr));
  return Decoder(config ? ps_init(config.get()) : nullptr);
}

// On damaged files the library exits, crashes or spins, so a copy of this process tries them first.
bool survivesLoading(const ModelFiles& files) {
  const pid_t child = fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "cannot try the model");
  if (child == 0) {
    closefrom(STDERR_FILENO + 1);
    const rlimit no_core{};
    setrlimit(RLIMIT_CORE, &no_core);
    alarm(kTrialLimitSeconds);
    _exit(openDecoder(files).release() ? EXIT_SUCCESS : EXIT_FAILURE);
  }
  int status = 0;
  return TEMP_FAILURE_RETRY(waitpid(child, &status, 0)) == child && status == 0;
}

// All of `samples` if that is short enough, or else up to the quietest moment in the second half of what is allowed.
Samples firstUtterance(Samples samples) {
  if (samples.size() <= kMaxUtteranceSamples) return samples;
  size_t cut = kMaxUtteranceSamples;
  float quietest = INFINITY;
  for (size_t at = kMaxUtteranceSamples / 2; at + kPauseSamples <= kMaxUtteranceSamples; at += kPauseSamples / 2) {
    if (const float level = Rms(samples.subspan(at, kPauseSamples)); level < quietest) {
      quietest = level;
      cut = at + kPauseSamples / 2;
    }
  }
  return samples.first(cut);
}

int16_t toPcm(float sample) {
  return static_cast<int16_t>(std::lrint(std::clamp<float>(sample * 32768, INT16_MIN, INT16_MAX)));
}

class SphinxModel final : public SpeechModel {
 public:
  explicit SphinxModel(Decoder decoder) : decoder_(std::move(decoder)) {}

  std::string Transcribe(Samples samples, const OptionalText&) override {
    ps_start_stream(decoder_.get());  // Forgets the noise level of earlier audio.
    std::string text;
    while (!samples.empty()) {
      const Samples utterance = firstUtterance(samples);
      samples = samples.subspan(utterance.size());
      const std::string words = decode(utterance);
      if (!text.empty() && !words.empty()) text += ' ';
      text += words;
    }
    return text;
  }

 private:
  std::string decode(Samples utterance) {
    std::vector<int16_t> pcm(utterance.size());
    std::ranges::transform(utterance, pcm.begin(), toPcm);
    ps_start_utt(decoder_.get());
    ps_process_raw(decoder_.get(), pcm.data(), pcm.size(), /*no_search=*/FALSE, /*full_utt=*/TRUE);
    ps_end_utt(decoder_.get());
    const char* words = ps_get_hyp(decoder_.get(), nullptr);
    return words ? words : "";
  }

  const Decoder decoder_;
};

}  // namespace

SphinxEngine::SphinxEngine() { err_set_logfp(nullptr); }

std::unique_ptr<SpeechModel> SphinxEngine::LoadModel(const std::string& dir, const std::string&) {
  const ModelFiles files = findModel(dir);
  Decoder decoder = survivesLoading(files) ? openDecoder(files) : nullptr;
  if (!decoder) throw std::runtime_error("the model in " + dir + " is damaged or incomplete");
  return std::make_unique<SphinxModel>(std::move(decoder));
}

std::vector<float> SphinxEngine::LoadAudio(const std::string& path) { return DecodeAudioFile(path); }

}  // namespace orvane::voice
