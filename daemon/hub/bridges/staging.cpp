#include "hub/bridges/staging.h"

#include "node/staging.h"

namespace orvane::hub {
namespace {

using node::kStageMaxFileBytes;
using node::kStageMaxRequestBytes;

// A file that is copied is held twice while it goes, as it was read and as its request is encoded. The pastes of all
// clients share this much for that, so that two of the largest files go at once and the rest wait their turn.
constexpr size_t kCopiesBytes = 4 * kStageMaxFileBytes;
constexpr Duration kCopyPatience = 10s, kCopyWaitMost = 60s;

ByteBudget& copies() {
  static ByteBudget budget(kCopiesBytes);
  return budget;
}

// Where the file's bytes lie, where that can be known: the folder is synced, or mounted, with its links as they are,
// so a link in it that leads out of it leads elsewhere on the node.
std::optional<Path> relativeInside(const Path& root, const Path& path) {
  const auto real_root = RealPath(root), real_path = RealPath(path);
  if (!real_root || !real_path) return IsWithin(root, path) ? RelativePath(root, path) : std::nullopt;
  return IsWithin(*real_root, *real_path) ? RelativePath(*real_root, *real_path) : std::nullopt;
}

std::optional<Path> pathOnNode(const ProjectFolder& project, const Path& path) {
  const auto relative = relativeInside(project.here, path);
  return relative && project.has(*relative) ? std::optional(JoinPath(project.there, *relative)) : std::nullopt;
}

// Throws the reason for which the file is skipped. `held` takes the memory that the file will hold.
std::string readForStage(const Context& ctx, const Path& path, int64_t budget, ByteBudget::Share& held) {
  const auto unreadable = [&](const Error& why) { return Error("unreadable: {} ({})", path, why); };
  const auto info = Stat(path);
  if (!info) throw unreadable(Error::System(errno, "stat"));
  if (info->is_dir()) throw Error("dir: {}", path);
  if (!info->is_regular()) throw Error("not a regular file: {}", path);
  if (info->size > kStageMaxFileBytes) {
    throw Error("too large: {} ({} MB, limit {} MB)", path, info->size / MiB, kStageMaxFileBytes / MiB);
  }
  if (std::cmp_greater(info->size, budget)) {
    throw Error("too large: {} (over {} MB per paste)", path, kStageMaxRequestBytes / MiB);
  }
  size_t holding = 0;
  const auto hold = [&](size_t bytes) {  // of the file, which it holds twice
    held.Claim(2 * bytes);
    if (!held.Take(ctx, 2 * (bytes - holding), kCopyPatience, kCopyWaitMost)) {
      ctx.Check();
      throw Error("busy: {} (other pastes are being copied; paste it again)", path);
    }
    holding = bytes;
  };
  hold(info->size);
  std::string data;
  try {
    data = ReadFile(path, std::min<size_t>(budget, kStageMaxFileBytes));
  } catch (const Error& error) {
    throw error.Is(ErrTooLarge) ? Error("too large: {}", path) : unreadable(error);
  }
  if (data.size() > holding) hold(data.size());  // it grew meanwhile
  return data;
}

class Paste {
 public:
  Paste(const Context& ctx, Route route, const std::string& session_id)
      : ctx_(ctx), route_(std::move(route)), session_id_(session_id) {}

  void Send(google::protobuf::RepeatedPtrField<api::StagedFile> files) {
    api::StageFilesRequest request;
    request.set_session_id(session_id_);
    *request.mutable_files() = std::move(files);
    Send(request);
  }
  // A request of this window's files alone, which goes as it is: a paste's files are as large as a message may be,
  // and a copy would hold as much again.
  void Send(const api::StageFilesRequest& request) {
    for (const api::StagedFile& file : request.files()) budget_ -= file.data().size();
    response.MergeFrom(route_.Call(&Node::StageFiles, ctx_, request));
  }

  void Add(const std::string& path, const std::optional<ProjectFolder>& project) {
    if (!path.starts_with('/')) return response.add_skipped("not an absolute path: " + path);
    if (route_.is_local()) return response.add_paths(path);
    if (const auto there = project ? pathOnNode(*project, path) : std::nullopt) return response.add_paths(*there);
    ByteBudget::Share held(copies());  // given back once the file has gone
    google::protobuf::RepeatedPtrField<api::StagedFile> files;
    api::StagedFile& file = *files.Add();
    file.set_name(BaseName(path));
    const auto reason = Try([&] { file.set_data(readForStage(ctx_, path, budget_, held)); });
    reason ? response.add_skipped(reason->message()) : Send(std::move(files));
  }

  api::StageFilesResponse response;

 private:
  const Context& ctx_;
  const Route route_;
  const std::string& session_id_;
  int64_t budget_ = kStageMaxRequestBytes;  // inline files may overdraw it
};

std::optional<ProjectFolder> projectOf(const Context& ctx, Core& core, const Route& route, const std::string& window) {
  if (route.is_local()) return std::nullopt;
  std::string workspace_id;
  const auto look_in = [&](const Sessions& windows) {
    for (const api::Session& listed : windows) {
      if (listed.id() == window) workspace_id = listed.workspace_id();
    }
  };
  look_in(core.routes.CachedSessions(route.id));
  if (workspace_id.empty()) Try([&] { look_in(route.node->ListSessions(ctx, {}).sessions()); });
  return core.machines.Of(route.id).Project(ctx, route.id, workspace_id);
}

}  // namespace

api::StageFilesResponse StageFiles(const Context& ctx, Core& core, const api::StageFilesRequest& request) {
  const Route route = core.routes.ForSession(ctx, request.session_id());
  if (!route.node) throw route.Missing();
  core.Tell(&Feature::NodeUsed, route);

  Paste paste(ctx, route, request.session_id());
  if (!request.files().empty()) request.local_paths().empty() ? paste.Send(request) : paste.Send(request.files());
  if (request.local_paths().empty()) return paste.response;
  const auto project = projectOf(ctx, core, route, request.session_id());
  for (const std::string& path : request.local_paths()) paste.Add(path, project);
  return paste.response;
}

}  // namespace orvane::hub
