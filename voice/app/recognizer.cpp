/*
 * Runs loading, unloading and transcription under one lock, so a call that needs the model waits
 * until the one before it is done.
 */
#include "app/recognizer.h"

#include "core/text.h"

namespace orvane::voice {

constexpr size_t kWarmUpSamples = kSampleRateHz / 2;

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return (std::chrono::steady_clock::now() - start) / std::chrono::milliseconds(1);
}

int64_t Recognizer::Load(const command::Load& source) {
  const std::lock_guard held(lock_);
  // After Unload the same source loads again, as model_ is then empty.
  if (model_ && remembered_ == source) return 0;
  model_.reset();  // First, so that two models are never in memory together.

  const auto started = std::chrono::steady_clock::now();
  model_ = engine_.LoadModel(source.dir, source.model_id);
  // Half a second of silence; the text is thrown away.
  model_->Transcribe(std::vector<float>(kWarmUpSamples), std::nullopt);
  // Set last, so that a load that throws leaves the former source remembered.
  remembered_ = source;
  return MillisecondsSince(started);
}

void Recognizer::Unload() {
  const std::lock_guard held(lock_);
  model_.reset();
}

bool Recognizer::Loaded() const {
  const std::lock_guard held(lock_);
  return model_ != nullptr;
}

std::optional<command::Load> Recognizer::Remembered() const {
  const std::lock_guard held(lock_);
  return remembered_;
}

std::string Recognizer::Transcribe(Samples samples, const OptionalText& context) {
  const std::lock_guard held(lock_);
  // The engine is not called without samples.
  if (!model_ || samples.empty()) return "";
  return std::string(TrimSpace(model_->Transcribe(samples, context)));
}

}  // namespace orvane::voice
