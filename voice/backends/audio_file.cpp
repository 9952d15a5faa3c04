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

// Brings mono audio to kSampleRateHz as it comes, so that a file of a high rate is never held whole at its own rate.
class Resampler {
 public:
  Resampler(std::string_view path, int rate) : path_(path) {
    if (rate == kSampleRateHz) return;
    const auto quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    soxr_.reset(soxr_create(rate, kSampleRateHz, 1, &error, nullptr, &quality, nullptr));
    if (!soxr_) throw unreadable(path_, error ? error : "cannot resample");
    step_ = static_cast<size_t>(kBlockFrames * kSampleRateHz / rate) + kBlockFrames;
  }

  void Add(std::span<const float> samples) {
    if (!soxr_) {
      output_.insert(output_.end(), samples.begin(), samples.end());
      return;
    }
    while (!samples.empty()) {
      const auto [taken, given] = process(samples.data(), samples.size());
      if (taken == 0 && given == 0) throw unreadable(path_, "the resampler takes no more");
      samples = samples.subspan(taken);
    }
  }

  // Takes what the resampler still holds.
  std::vector<float> Finish() && {
    if (soxr_) {
      while (process(nullptr, 0).second != 0) {
      }
    }
    return std::move(output_);
  }

 private:
  // Returns how many samples it took and how many it gave.
  std::pair<size_t, size_t> process(const float* samples, size_t count) {
    const size_t size = output_.size();
    output_.resize(size + step_);
    size_t taken = 0;
    size_t given = 0;
    const soxr_error_t error = soxr_process(soxr_.get(), samples, count, &taken, output_.data() + size, step_, &given);
    output_.resize(size + given);
    if (error) throw unreadable(path_, error);
    return {taken, given};
  }

  const std::string_view path_;
  Owned<soxr, soxr_delete> soxr_;
  size_t step_ = 0;  // Room for what one block gives.
  std::vector<float> output_;
};

// All channels mixed into one, at kSampleRateHz. Goes by what the file holds, not by the length that its header claims.
std::vector<float> readMixed(std::string_view path, SNDFILE* file, const SF_INFO& info) {
  Resampler resampler(path, info.samplerate);
  const int channels = info.channels;
  std::vector<float> block(kBlockFrames * channels);
  std::vector<float> mixed(kBlockFrames);
  while (sf_error(file) == SF_ERR_NO_ERROR) {
    const sf_count_t frames = sf_readf_float(file, block.data(), kBlockFrames);
    if (frames <= 0) break;
    for (sf_count_t at = 0; at < frames; ++at) {
      const auto frame = block.begin() + at * channels;
      const float sample = std::accumulate(frame, frame + channels, 0.0f) / static_cast<float>(channels);
      mixed[at] = std::isfinite(sample) ? sample : 0;
    }
    resampler.Add(std::span(mixed).first(frames));
  }
  return std::move(resampler).Finish();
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

  auto samples = readMixed(path, file.get(), info);
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) throw unreadable(path, sf_strerror(file.get()));
  return samples;
}

}  // namespace orvane::voice
