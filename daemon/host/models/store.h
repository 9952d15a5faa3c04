// The speech-recognition models in <data dir>/models. All who want one model share one download, which stops when the
// last of them leaves and is resumed by the next. Thread-safe.
#pragma once

#include <functional>
#include <map>

#include "base/tasks.h"
#include "host/models/fetcher.h"

namespace orvane::host {

inline constexpr Sentinel ErrUnknownModel{"unknown model"};

struct ModelProgress {
  enum Phase { kDownloading = 1, kVerifying, kDone };  // the API's numbers

  int64_t done = 0, total = 0;
  Phase phase = kDownloading;
  Path path;  // once it is done
};

class ModelStore {
 public:
  explicit ModelStore(const Path& data_dir, std::vector<Model> catalogue = ModelCatalogue(), FetchOptions options = {})
      : dir_(data_dir / "models"), catalogue_(std::move(catalogue)), options_(std::move(options)) {}

  const std::vector<Model>& catalogue() const { return catalogue_; }

  // The model's folder, when it holds the catalogue's revision.
  std::optional<Path> Installed(const Model& model) const;

  // Until the model is installed. `report` gets the newest progress, on this thread; the last one is kDone.
  void Download(const Context& ctx, std::string_view id, const std::function<void(const ModelProgress&)>& report);

  // Stops its download, and removes all that there is of it.
  void Delete(std::string_view id);

 private:
  struct Job {
    Job(const Model& model, Path staging, const FetchOptions& options) : fetcher(model, std::move(staging), options) {}

    ModelFetcher fetcher;
    CancelScope wanted;
    int callers = 0;  // under the store's lock, as are the next three
    ModelProgress::Phase phase = ModelProgress::kDownloading;
    bool ended = false;
    std::optional<Error> error;
  };
  using Jobs = std::map<std::string, std::shared_ptr<Job>>;

  const Model& find(std::string_view id) const;
  Path staging(const Model& model) const { return dir_ / ".partial" / model.id; }
  std::shared_ptr<Job> join(const Context& ctx, const Model& model);
  void follow(const Context& ctx, Job& job, const Model& model,
              const std::function<void(const ModelProgress&)>& report);
  void run(const Context& ctx, Job& job, const Model& model);

  const Path dir_;
  const std::vector<Model> catalogue_;
  const FetchOptions options_;
  Guarded<Jobs> active_;
  Condition changed_;
  TaskGroup tasks_;
};

}  // namespace orvane::host
