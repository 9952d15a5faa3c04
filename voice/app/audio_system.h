// What the program needs of the platform's audio hardware. Called from the command thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>

#include "core/event.h"
#include "core/silence.h"

namespace orvane::voice {

struct AudioFormat {
  static constexpr uint32_t kFloatFlag = 1;  // Samples are 32-bit floats in this machine's byte order.

  double sample_rate = kSampleRateHz;
  uint32_t channels = 1;
  uint32_t flags = kFloatFlag;
};

// Why a recording could not start.
class CaptureError : public std::runtime_error {
 public:
  static CaptureError CannotAttach(const std::string& name) { return CaptureError("cannot capture from " + name); }
  static CaptureError NoInput() { return CaptureError("no audio input available"); }

 private:
  using runtime_error::runtime_error;
};

// A device that is being recorded. Once its destructor returns, no more chunks arrive.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
};

class AudioSystem {
 public:
  // Called on a thread of the backend, one chunk at a time and in order.
  using ChunkHandler = std::function<void(const AudioFormat&, std::span<const std::byte>)>;

  virtual ~AudioSystem() = default;

  // May wait for the user's answer.
  virtual bool MicrophoneAllowed() = 0;

  // In the system's order; empty when they cannot be listed.
  virtual std::vector<InputDevice> Devices() = 0;

  // Starts recording, asking for the default AudioFormat. Throws CaptureError or the system's own error.
  virtual std::unique_ptr<AudioStream> Open(const InputDevice& device, ChunkHandler on_chunk) = 0;
};

}  // namespace orvane::voice
