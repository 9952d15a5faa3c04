// Speech recognition with PocketSphinx. Owned by main; called from the command thread.
#pragma once

#include "app/speech_engine.h"

namespace orvane::voice {

class SphinxEngine final : public SpeechEngine {
 public:
  SphinxEngine();

  // `dir` is laid out like the US English model: en-us/, en-us.lm.bin and cmudict-en-us.dict. A directory holds one
  // model, so the id plays no part. The model has no use for a context.
  std::unique_ptr<SpeechModel> LoadModel(const std::string& dir, const std::string& model_id) override;

  std::vector<float> LoadAudio(const std::string& path) override;
};

}  // namespace orvane::voice
