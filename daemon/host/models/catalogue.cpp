/*
 * Builds the fixed list of models that can be fetched and sums the sizes of a model's files. The
 * qwen helper fills in what the entries share, so an entry states only its id, size label, default
 * flag and files.
 */
#include "host/models/catalogue.h"

namespace orvane::host {
namespace {

// The publishers, commit ids and digests must be supplied before the store is switched on. Until then no download can
// pass its check.
constexpr char kToBeSupplied[] = "to-be-supplied";

Model qwen(std::string id, const std::string& size, bool is_default, std::vector<ModelFile> files) {
  return {.id = std::move(id),
          .title = "Qwen3-ASR " + size,
          .repo = fmt::format("{}/Qwen3-ASR-{}-MLX-4bit", kToBeSupplied, size),
          .revision = kToBeSupplied,
          .languages = {"ru", "en", "zh", "de", "fr", "es", "it", "pt", "ja", "ko", "uk"},
          .is_default = is_default,
          .files = std::move(files)};
}

}  // namespace

int64_t Model::Size() const {
  // Must be 64-bit: the first model comes to 2,229,873,245 bytes, past the 2,147,483,647 that 32
  // bits hold.
  int64_t total = 0;
  for (const ModelFile& file : files) total += file.size;
  return total;
}

std::vector<Model> ModelCatalogue() {
  // The byte counts must be exact, since the fetcher plans its ranges by them and Verify rejects a
  // file of another size.
  return {qwen("qwen3-asr-1.7b", "1.7B", true,
               {{"config.json", 560, kToBeSupplied},
                {"merges.txt", 1'671'853, kToBeSupplied},
                {"tokenizer_config.json", 12'487, kToBeSupplied},
                {"vocab.json", 2'776'833, kToBeSupplied},
                {"model.safetensors", 2'225'411'512, kToBeSupplied}}),
          qwen("qwen3-asr-0.6b", "0.6B", false,
               {{"config.json", 7187, kToBeSupplied},
                {"merges.txt", 1'671'853, kToBeSupplied},
                {"tokenizer_config.json", 12'487, kToBeSupplied},
                {"vocab.json", 2'776'833, kToBeSupplied},
                {"model.safetensors.index.json", 71'814, kToBeSupplied},
                {"model.safetensors", 708'236'945, kToBeSupplied}})};
}

}  // namespace orvane::host
