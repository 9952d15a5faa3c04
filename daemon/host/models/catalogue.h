// The speech-recognition models that the store can fetch.
#pragma once

#include <cstdint>
#include <vector>

#include "base/text.h"

namespace orvane::host {

struct ModelFile {
  std::string name;
  int64_t size = 0;
  std::string sha256;  // empty: only the size is checked
};

struct Model {
  std::string id, title;
  std::string repo, revision;  // on the model hub; the repository is also the name that the transcriber knows it by
  Strings languages;
  bool is_default = false;
  std::vector<ModelFile> files;

  int64_t Size() const;
};

std::vector<Model> ModelCatalogue();

}  // namespace orvane::host
