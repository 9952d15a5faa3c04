// What the program needs of a speech-recognition library. A model is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/silence.h"

namespace orvane::voice {

// Destroying a model releases its memory.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;

  // Never fails: the text is empty when nothing was understood. `context` hints at the words to expect.
  virtual std::string Transcribe(Samples samples, const OptionalText& context) = 0;
};

// The texts of what these operations throw go to the client unchanged.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // Reads local files only.
  virtual std::unique_ptr<SpeechModel> LoadModel(const std::string& dir, const std::string& model_id) = 0;

  // The file's audio with all channels mixed into one, at kSampleRateHz.
  virtual std::vector<float> LoadAudio(const std::string& path) = 0;
};

}  // namespace orvane::voice
