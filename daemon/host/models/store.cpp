/*
 * Installs models by downloading into a staging folder and renaming it into place. Download joins
 * the job running for a model or starts one; a background task does the work in run, while callers
 * watch it from their own threads in follow. The job table and the jobs' changing fields share the
 * lock of active_, and changed_ announces new phases and ends.
 */
#include "host/models/store.h"

#include "base/collections.h"
#include "base/json.h"

namespace orvane::host {
namespace {

constexpr Duration kProgressEvery = 300ms;
constexpr char kMarkerName[] = ".ok";

struct Marker {
  std::string repo, revision;

  void Fields(json::Fields& field) {
    field("repo", repo);
    field("revision", revision);
  }
  bool operator==(const Marker&) const = default;
};

}  // namespace

std::optional<Path> ModelStore::Installed(const Model& model) const {
  const auto marker = json::TryDecode<Marker>(TryReadFile(dir_ / model.id / kMarkerName, MiB).value_or(""));
  // A marker with another revision does not match, so a changed catalogue entry leads to a new
  // download.
  return marker == Marker{model.repo, model.revision} ? std::optional(dir_ / model.id) : std::nullopt;
}

void ModelStore::Download(const Context& ctx, std::string_view id,
                          const std::function<void(const ModelProgress&)>& report) {
  const Model& model = find(id);
  if (const auto job = join(ctx, model)) {
    const Cleanup leave = [&] {
      if (const auto lock = active_.Lock(); --job->callers == 0) job->wanted.Cancel();
    };
    follow(ctx, *job, model, report);
  }
  report({model.Size(), model.Size(), ModelProgress::kDone, dir_ / model.id});
}

void ModelStore::Delete(std::string_view id) {
  const Model& model = find(id);
  auto active = active_.Lock();
  // A loop, since another caller may start a new job while this one waits without the lock. The
  // lock is then kept through both removals, so no download starts between them.
  while (const auto job = ValueOr(*active, model.id)) {
    job->wanted.Cancel();
    changed_.Wait({}, active, [&] { return job->ended; });
  }
  RemoveAll(staging(model));
  RemoveAll(dir_ / model.id);
}

const Model& ModelStore::find(std::string_view id) const {
  if (const Model* model = FindIf(catalogue_, [&](const Model& entry) { return entry.id == id; })) return *model;
  throw Error(ErrUnknownModel);
}

// Null when the model is installed already.
std::shared_ptr<ModelStore::Job> ModelStore::join(const Context& ctx, const Model& model) {
  auto active = active_.Lock();
  std::shared_ptr<Job> job;
  // Each test also refreshes `job`. A cancelled job may still be using the staging folder until it
  // has ended, so newcomers wait for that.
  const auto none_stopping = [&] { return !(job = ValueOr(*active, model.id)) || !job->wanted.context().Done(); };
  if (!changed_.Wait(ctx, active, none_stopping)) throw ctx.Err();
  if (!job) {
    if (Installed(model)) return nullptr;
    job = std::make_shared<Job>(model, staging(model), options_);
    // The lock is held until the job is in the table, so even a task that finishes at once cannot
    // erase its entry too early.
    tasks_.Go("model download", [this, job, &model](const Context& store) {
      const auto error = Try([&] { run(CancelScope(store, job->wanted), *job, model); });
      const auto jobs = active_.Lock();
      jobs->erase(model.id);
      job->ended = true;
      job->error = error;
      changed_.NotifyAll();
    });
    (*active)[model.id] = job;
  }
  ++job->callers;
  return job;
}

void ModelStore::follow(const Context& ctx, Job& job, const Model& model,
                        const std::function<void(const ModelProgress&)>& report) {
  auto lock = active_.Lock();
  while (!job.ended) {
    const ModelProgress progress{job.fetcher.bytes_done(), model.Size(), job.phase};
    // Reporting without the lock keeps a slow receiver from holding up the others.
    lock.unlock();
    report(progress);
    lock.lock();
    changed_.Wait(ctx.WithTimeout(kProgressEvery), lock, [&] { return job.ended || job.phase != progress.phase; });
    ctx.Check();
  }
  if (job.error) throw *job.error;
}

void ModelStore::run(const Context& ctx, Job& job, const Model& model) {
  job.fetcher.Fetch(ctx);
  {
    const auto lock = active_.Lock();
    job.phase = ModelProgress::kVerifying;
    changed_.NotifyAll();
  }
  job.fetcher.Verify(ctx);
  WriteFileAtomic(staging(model) / kMarkerName, json::Encode(Marker{model.repo, model.revision}),
                  {.mode = kModelFileMode});
  // A rename cannot replace a folder that has files in it. The marker is already in staging, so
  // the new folder appears complete.
  RemoveAll(dir_ / model.id);
  RenameDurably(staging(model), dir_ / model.id);
}

}  // namespace orvane::host
