/*
 * Measures loudness and uses it, frame by frame, to cut quiet audio from both ends. Quiet
 * stretches between voiced frames stay.
 */
#include "core/silence.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace orvane::voice {

float Rms(Samples samples) {
  // Avoids dividing zero by zero, which would give NaN.
  if (samples.empty()) return 0;
  const float squares = std::transform_reduce(samples.begin(), samples.end(), samples.begin(), 0.0f);
  return std::sqrt(squares / static_cast<float>(samples.size()));
}

Samples SilenceTrim::Trim(Samples samples) const {
  const int64_t frame = sample_rate * frame_ms / 1000;
  if (frame <= 0) return {};

  const int64_t size = std::ssize(samples);
  int64_t voiced_frames = 0;
  int64_t first = 0;
  int64_t last = 0;
  // A tail shorter than a frame is not measured, though padding may still include it.
  for (int64_t at = 0; at + frame <= size; at += frame) {
    if (Rms(samples.subspan(at, frame)) >= threshold) {
      if (voiced_frames++ == 0) first = at;
      last = at;
    }
  }
  // Voiced frames need not be adjacent: three of 20 ms count as 60 ms wherever they lie.
  if (voiced_frames == 0 || voiced_frames * frame_ms < min_speech_ms) return {};

  const int64_t padding = sample_rate * pad_ms / 1000;
  const int64_t begin = std::max<int64_t>(first - padding, 0);
  const int64_t end = std::min(last + frame + padding, size);
  return samples.subspan(begin, end - begin);
}

}  // namespace orvane::voice
