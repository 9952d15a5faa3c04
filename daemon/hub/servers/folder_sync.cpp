#include "hub/servers/folder_sync.h"

#include "base/collections.h"
#include "base/log.h"

namespace orvane::hub {
namespace {

constexpr Duration kListingLife = 2s, kInitialSyncWait = 600s, kPollInterval = 500ms;

}  // namespace

FolderSync::FolderSync(const Path& data_dir, const Path& ssh_dir) {
  unavailable_ = Try([&] { mutagen_.emplace(data_dir, ssh_dir); });
  if (unavailable_) log::Warn("sync: синхронизация папок с серверами выключена", "err", *unavailable_);
}

void FolderSync::Start(const Context& ctx, const remote::SyncSpec& spec) {
  if (unavailable_) throw *unavailable_;
  mutagen_->Create(ctx, spec);
  forget();
  log::Info("sync: папка подключена", "workspace", spec.workspace_id, "local", spec.local_dir, "remote", spec.remote);
}

void FolderSync::WaitInitial(const Context& ctx, const std::string& workspace_id, Operation& operation) {
  if (PollUntil(ctx.WithTimeout(kInitialSyncWait), kPollInterval,
                [&] { return synced(ctx, workspace_id, operation); })) {
    return forget();
  }
  ctx.Check();
  operation.Note("Continues in the background");
}

bool FolderSync::synced(const Context& ctx, const std::string& workspace_id, Operation& operation) {
  std::optional<remote::SyncProgress> progress;
  if (const auto error = Try([&] { progress = mutagen_->Progress(ctx, workspace_id); })) {
    log::Debug("sync: ход первой синхронизации не прочитан", "workspace", workspace_id, "err", *error);
    return false;
  }
  if (!progress) throw Error("sync session disappeared");
  if (!progress->halted.empty()) throw Error(progress->halted);
  if (progress->Synced()) {
    operation.Note(progress->files == 0 ? "" : fmt::format("{} files", progress->files));
  } else {
    const auto [text, percent] = progress->Describe();
    operation.Note(text, percent);
  }
  return progress->Synced();
}

void FolderSync::Terminate(const Context& ctx, const std::string& workspace_id) try {
  if (unavailable_) return;
  mutagen_->Terminate(ctx, workspace_id);
  forget();
} catch (const Error& error) {
  log::Warn("sync: сессия не закрыта", "workspace", workspace_id, "err", error);
}

std::shared_ptr<const FolderSync::Listing> FolderSync::List(const Context& ctx) {
  const auto cache = cache_.Lock();
  if (cache->listing && MonotonicNow() - cache->listed_at < kListingLife) return cache->listing;
  const auto listing = std::make_shared<Listing>();
  listing->error = unavailable_ ? unavailable_ : Try([&] { listing->sessions = mutagen_->List(ctx); });
  if (!ctx.Done()) *cache = {listing, MonotonicNow()};  // one caller's leaving is no news for the others
  return listing;
}

std::optional<remote::SyncSession> FolderSync::Of(const Context& ctx, const std::string& workspace_id) {
  const auto listing = List(ctx);
  const remote::SyncSession* session = Find(listing->sessions, workspace_id);
  return session ? std::optional(*session) : std::nullopt;
}

}  // namespace orvane::hub
