// Holds the speech model and remembers the last one that loaded. Owned by the controller. Thread-safe: a transcription
// or a load holds the model for its whole duration, so nobody sees one that is being replaced.
#pragma once

#include <chrono>
#include <mutex>

#include "app/speech_engine.h"

namespace orvane::voice {

// Whole milliseconds.
int64_t MillisecondsSince(std::chrono::steady_clock::time_point start);

class Recognizer {
 public:
  explicit Recognizer(SpeechEngine& engine) : engine_(engine) {}

  // Replaces the model and warms the new one up. Returns the milliseconds that took, 0 when it was loaded already.
  // Throws the engine's error, which leaves no model loaded.
  int64_t Load(const command::Load& source);

  void Unload();
  bool Loaded() const;

  // The last load that succeeded; it outlasts Unload and failed loads.
  std::optional<command::Load> Remembered() const;

  // The text without surrounding white space; empty when there are no samples or no model.
  std::string Transcribe(Samples samples, const OptionalText& context);

 private:
  SpeechEngine& engine_;

  mutable std::mutex lock_;  // Guards what follows.
  std::unique_ptr<SpeechModel> model_;
  std::optional<command::Load> remembered_;
};

}  // namespace orvane::voice
