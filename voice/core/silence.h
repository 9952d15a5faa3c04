// Audio as the program holds it, its loudness, and the cutting of silence. Pure functions.
#pragma once

#include <cstdint>
#include <span>

namespace orvane::voice {

constexpr int64_t kSampleRateHz = 16000;

// Mono, at kSampleRateHz, nominally between -1 and 1.
using Samples = std::span<const float>;

// The root mean square; 0 for no samples.
float Rms(Samples samples);

struct SilenceTrim {
  int64_t sample_rate = kSampleRateHz;
  int64_t frame_ms = 20;
  float threshold = 0.006f;     // A frame at least this loud is voiced.
  int64_t pad_ms = 250;         // Silence kept on either side of the speech.
  int64_t min_speech_ms = 300;  // In all, not necessarily in one stretch.

  // The part of `samples` from the first voiced frame to the last, padded; empty when there is too little speech.
  Samples Trim(Samples samples) const;
};

}  // namespace orvane::voice
