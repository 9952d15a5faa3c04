/*
 * Sends each command to its overload of run, which answers with events. Start creates capture_ and
 * then the thread that runs partialLoop; finish takes both down in the opposite order, for Stop
 * and Cancel alike. That thread reads capture_ without a lock, which holds because capture_ is set
 * before the thread starts and reset only after it is joined. The context has a lock of its own,
 * since commands may change it between two partial transcriptions.
 */
#include "app/controller.h"

#include <condition_variable>

namespace orvane::voice {
namespace {

event::Error modelMissing() { return {"model_missing", "load a model first"}; }

// False when `stop` came first.
bool sleepFor(std::chrono::milliseconds duration, const std::stop_token& stop) {
  // Nobody else uses this mutex; the wait needs one to hold. It ends on the timeout or on the stop
  // request, with no notification.
  std::mutex mutex;
  std::unique_lock held(mutex);
  return !std::condition_variable_any().wait_for(held, stop, duration, [&] { return stop.stop_requested(); });
}

}  // namespace

Controller::Controller(AudioSystem& audio, SpeechEngine& engine, Output& output,
                       std::chrono::milliseconds partial_interval)
    : audio_(audio), engine_(engine), output_(output), partial_interval_(partial_interval), recognizer_(engine) {}

void Controller::Handle(const Command& command) {
  std::visit([this](const auto& which) { run(which); }, command);
}

void Controller::run(const command::Load& load) {
  try {
    const int64_t load_ms = recognizer_.Load(load);
    output_.Emit(event::Ready{load.model_id, load_ms});
  } catch (const std::exception& error) {
    output_.Emit(event::Error{"model_load", error.what()});
  }
}

void Controller::run(const command::Start& start) {
  if (capture_) return output_.Emit(event::Error{"busy", "already recording"});
  if (!ensureModel()) return;
  if (!audio_.MicrophoneAllowed()) return output_.Emit(event::Error{"mic_denied", "microphone access denied"});
  try {
    // If the constructor throws, capture_ stays empty and the controller counts as idle, so a
    // later Start can try again.
    capture_.emplace(audio_, output_, start.device);
  } catch (const std::exception& error) {
    return output_.Emit(event::Error{"mic_unavailable", error.what()});
  }
  // Set before the thread starts, so that the first partial has it. A Start without a context
  // clears the one from the recording before.
  setContext(start.context);
  output_.Emit(event::Recording{capture_->DeviceName()});
  partial_task_ = std::jthread(std::bind_front(&Controller::partialLoop, this));
}

void Controller::run(const command::Context& update) {
  if (capture_ && update.context) setContext(update.context);
}

void Controller::run(const command::Stop& stop) {
  // A context sent with Stop replaces the present one before the final transcription reads it;
  // without one, the present one stays.
  if (stop.context) setContext(stop.context);
  const auto samples = finish();
  if (!samples) return output_.Emit(event::Final{});
  // The engine gets the trimmed speech, but the reported duration counts the whole recording.
  emitFinal(trim_.Trim(*samples), samples->size(), context());
}

void Controller::run(const command::TranscribeFile& file) {
  // Unlike Start, this does not bring the remembered model back.
  if (!recognizer_.Loaded()) return output_.Emit(modelMissing());
  std::vector<float> samples;
  try {
    samples = engine_.LoadAudio(file.path);
  } catch (const std::exception& error) {
    return output_.Emit(event::Error{"audio_file", error.what()});
  }
  emitFinal(samples, samples.size(), file.context);
}

void Controller::run(const command::Cancel&) {
  finish();
  output_.Emit(event::Cancelled{});
}

void Controller::run(const command::Devices&) { output_.Emit(event::Devices{audio_.Devices()}); }

void Controller::run(const command::Unload&) {
  // A recording goes on without a model: its transcripts are empty until another is loaded.
  recognizer_.Unload();
  output_.Emit(event::Unloaded{});
}

bool Controller::ensureModel() {
  if (recognizer_.Loaded()) return true;
  if (const auto remembered = recognizer_.Remembered()) {
    // This emits either the ready event or the load error, so a false result needs no further
    // event.
    run(*remembered);
  } else {
    output_.Emit(modelMissing());
  }
  return recognizer_.Loaded();
}

void Controller::partialLoop(std::stop_token stop) {
  while (sleepFor(partial_interval_, stop)) emitPartial();
}

void Controller::emitPartial() {
  const auto samples = capture_->Snapshot();
  const auto text = recognizer_.Transcribe(trim_.Trim(samples), context());
  if (!text.empty()) output_.Emit(event::Partial{text});
}

std::optional<std::vector<float>> Controller::finish() {
  if (!capture_) return std::nullopt;
  // The microphone closes before the wait for a partial transcription: what is said meanwhile is not recorded.
  partial_task_.request_stop();
  capture_->Stop();
  partial_task_.join();
  auto samples = capture_->Snapshot();
  // Only after the join, as emitPartial reads capture_.
  capture_.reset();
  return samples;
}

void Controller::emitFinal(Samples speech, size_t audio_samples, const OptionalText& context) {
  const auto started = std::chrono::steady_clock::now();
  const auto text = recognizer_.Transcribe(speech, context);
  // Multiplied before the division, which rounds down: 16001 samples at 16000 Hz give 1000 ms.
  const auto audio_ms = static_cast<int64_t>(audio_samples) * 1000 / kSampleRateHz;
  output_.Emit(event::Final{text, audio_ms, MillisecondsSince(started)});
}

OptionalText Controller::context() const {
  const std::lock_guard held(context_lock_);
  return context_;
}

void Controller::setContext(const OptionalText& context) {
  const std::lock_guard held(context_lock_);
  context_ = context;
}

}  // namespace orvane::voice
