// Decodes audio files with libsndfile and resamples them with libsoxr.
#pragma once

#include <string>
#include <vector>

namespace orvane::voice {

// Throws unless `path` names a regular file. Opening anything else, a named pipe for instance, could block for ever.
void RequireRegularFile(const std::string& path);

// The file's audio with all channels mixed into one, at kSampleRateHz. Throws an error that names the file.
std::vector<float> DecodeAudioFile(const std::string& path);

}  // namespace orvane::voice
