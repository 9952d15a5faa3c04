#include "backends/audio_file.h"

#include <fmt/format.h>
#include <sndfile.h>
#include <soxr.h>

#include <cmath>
#include <filesystem>
#include <numeric>

#include "backends/owned.h"
#include "core/silence.h"

namespace orvane::voice {
namespace {

constexpr sf_count_t kBlockFrames = 4096;

// A damaged header that claims a few hertz would turn a small file into gigabytes of samples.
constexpr int kMinSampleRateHz = 1000;

std::runtime_error unreadable(std::string_view path, std::string_view reason) {
  return std::runtime_error(fmt::format("cannot read {}: {}", path, reason));
}

// Goes by what the file holds, not by the length that its header claims.
std::vector<float> readMixed(SNDFILE* file, int channels) {
  std::vector<float> mixed;
  std::vector<float> block(kBlockFrames * channels);
  while (sf_error(file) == SF_ERR_NO_ERROR) {
    const sf_count_t frames = sf_readf_float(file, block.data(), kBlockFrames);
    if (frames <= 0) break;
    for (auto frame = block.begin(); frame != block.begin() + frames * channels; frame += channels) {
      const float sample = std::accumulate(frame, frame + channels, 0.0f) / static_cast<float>(channels);
      mixed.push_back(std::isfinite(sample) ? sample : 0);
    }
  }
  return mixed;
}

}  // namespace

void RequireRegularFile(const std::string& path) {
  if (path.find('\0') != path.npos) throw std::runtime_error("the path holds a NUL character");
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error)) return;
  throw unreadable(path, error ? error.message() : "not a regular file");
}

std::vector<float> DecodeAudioFile(const std::string& path) {
  RequireRegularFile(path);
  SF_INFO info{};
  // Absolute, because the library takes "-" for standard input.
  const Owned<SNDFILE, sf_close> file(sf_open(std::filesystem::absolute(path).c_str(), SFM_READ, &info));
  if (!file) throw unreadable(path, sf_strerror(nullptr));
  if (info.samplerate < kMinSampleRateHz) throw unreadable(path, "the sample rate is too low");

  auto mixed = readMixed(file.get(), info.channels);
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) throw unreadable(path, sf_strerror(file.get()));
  if (info.samplerate == kSampleRateHz || mixed.empty()) return mixed;

  std::vector<float> resampled(mixed.size() * kSampleRateHz / info.samplerate + 1);
  size_t size = 0;
  const auto quality = soxr_quality_spec(SOXR_HQ, 0);
  if (const soxr_error_t error = soxr_oneshot(info.samplerate, kSampleRateHz, 1, mixed.data(), mixed.size(), nullptr,
                                              resampled.data(), resampled.size(), &size, nullptr, &quality, nullptr)) {
    throw unreadable(path, error);
  }
  resampled.resize(size);
  return resampled;
}

}  // namespace orvane::voice
