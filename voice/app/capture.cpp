/*
 * Opens the chosen input device on construction and gathers its chunks until Stop. The backend's
 * thread runs captureOutput, which checks the format, appends the samples and sends a throttled
 * level event, while Snapshot copies the samples for other threads. lock_ covers samples_ alone;
 * the throttle and the format warning belong to the delivering thread.
 */
#include "app/capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace orvane::voice {
namespace {

InputDevice chooseDevice(const std::vector<InputDevice>& devices, const OptionalText& uid, Output& output) {
  if (uid) {
    if (const auto named = std::ranges::find(devices, *uid, &InputDevice::uid); named != devices.end()) return *named;
    output.Log("device " + *uid + " not found, using the system default");
  }
  const auto fallback = std::ranges::find_if(devices, &InputDevice::is_default);
  if (fallback == devices.end()) throw CaptureError::NoInput();
  return *fallback;
}

}  // namespace

bool LevelThrottle::Allow(std::chrono::steady_clock::time_point now) {
  // A refused call leaves last_ as it was, so the interval counts from the last level let through.
  if (last_ && now - *last_ < kInterval) return false;
  last_ = now;
  return true;
}

Capture::Capture(AudioSystem& audio, Output& output, const OptionalText& uid)
    : output_(output), device_(chooseDevice(audio.Devices(), uid, output)) {
  // Chunks may arrive before Open returns; the members that captureOutput uses are declared ahead
  // of stream_ and so exist by now.
  stream_ = audio.Open(device_, std::bind_front(&Capture::captureOutput, this));
  output_.Log("capturing from " + device_.name);
}

std::vector<float> Capture::Snapshot() const {
  const std::lock_guard held(lock_);
  return samples_;
}

void Capture::captureOutput(const AudioFormat& format, std::span<const std::byte> bytes) {
  if (format.sample_rate != kSampleRateHz || format.channels != 1 || !(format.flags & AudioFormat::kFloatFlag)) {
    if (std::exchange(warned_format_, true)) return;
    output_.Log(fmt::format("unexpected capture format: {:.1f} Hz, {} ch, flags {}", format.sample_rate,
                            format.channels, format.flags));
    return;
  }
  // Bytes beyond the last whole float are left out: 10 bytes give 2 samples.
  const size_t count = bytes.size() / sizeof(float);
  if (count == 0) return;

  std::unique_lock held(lock_);
  samples_.resize(samples_.size() + count);
  const auto chunk = std::span(samples_).last(count);
  std::memcpy(chunk.data(), bytes.data(), chunk.size_bytes());
  held.unlock();

  // Only this thread changes samples_, so `chunk` stays valid without the lock.
  if (throttle_.Allow(std::chrono::steady_clock::now())) output_.Emit(event::Level{Rms(chunk)});
}

}  // namespace orvane::voice
