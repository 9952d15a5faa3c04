// One microphone recording: it chooses the device, gathers the samples and reports their level.
// Owned by the controller, which starts and stops it on the command thread; any thread may call Snapshot.
#pragma once

#include <chrono>
#include <mutex>

#include "app/audio_system.h"
#include "app/output.h"
#include "core/command.h"

namespace orvane::voice {

// Lets one level through per interval, the first at once. Not thread-safe.
class LevelThrottle {
 public:
  static constexpr std::chrono::milliseconds kInterval{50};

  bool Allow(std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

class Capture {
 public:
  // Starts recording from the device `uid`, or from the default one when that is absent or unknown.
  // Throws CaptureError or the system's own error.
  Capture(AudioSystem& audio, Output& output, const OptionalText& uid);

  const std::string& DeviceName() const { return device_.name; }

  // A copy of everything recorded so far.
  std::vector<float> Snapshot() const;

  // Releases the device; the samples stay.
  void Stop() { stream_.reset(); }

 private:
  void captureOutput(const AudioFormat& format, std::span<const std::byte> bytes);

  Output& output_;
  const InputDevice device_;

  // Touched only by the thread that delivers chunks.
  bool warned_format_ = false;
  LevelThrottle throttle_;

  mutable std::mutex lock_;  // Guards samples_.
  std::vector<float> samples_;

  std::unique_ptr<AudioStream> stream_;  // Last, so that delivery ends before anything above is destroyed.
};

}  // namespace orvane::voice
