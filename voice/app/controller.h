// Carries out commands and keeps the program's state. Owned by main. One thread calls Handle; while a recording runs,
// a thread of the controller's own emits partial transcripts.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "app/capture.h"
#include "app/recognizer.h"

namespace orvane::voice {

class Controller {
 public:
  // The pause between the end of one partial transcription and the start of the next.
  static constexpr std::chrono::milliseconds kPartialInterval{900};

  Controller(AudioSystem& audio, SpeechEngine& engine, Output& output,
             std::chrono::milliseconds partial_interval = kPartialInterval);

  // Returns when the command's work is done. Failures become error events.
  void Handle(const Command& command);

 private:
  void run(const command::Load& load);
  void run(const command::Start& start);
  void run(const command::Context& update);
  void run(const command::Stop& stop);
  void run(const command::TranscribeFile& file);
  void run(const command::Cancel&);
  void run(const command::Devices&);
  void run(const command::Unload&);

  // Loads the remembered model again if none is loaded. When false, an error has been emitted.
  bool ensureModel();

  void partialLoop(std::stop_token stop);
  void emitPartial();

  // Ends the recording and returns its samples; none when idle. No partial or level event follows it.
  std::optional<std::vector<float>> finish();

  void emitFinal(Samples speech, size_t audio_samples, const OptionalText& context);

  OptionalText context() const;
  void setContext(const OptionalText& context);

  AudioSystem& audio_;
  SpeechEngine& engine_;
  Output& output_;
  const std::chrono::milliseconds partial_interval_;
  const SilenceTrim trim_{};
  Recognizer recognizer_;

  mutable std::mutex context_lock_;
  OptionalText context_;

  std::optional<Capture> capture_;  // Present exactly while recording; outlives partial_task_.
  std::jthread partial_task_;
};

}  // namespace orvane::voice
