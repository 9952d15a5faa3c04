// Pasted files on the machine where their window runs, in a folder that all windows share.
#pragma once

#include "api/api.h"
#include "base/files.h"
#include "korvel/v0/session.pb.h"

namespace orvane::node {

inline constexpr size_t kStageMaxFileBytes = 32 * MiB, kStageMaxRequestBytes = 64 * MiB;

// Stores each file under a new name, or says why not, after removing those of more than a day ago.
api::StageFilesResponse StageFiles(const Path& directory, const api::StageFilesRequest& request, Time now);

// The last element of a name that a client gave, made harmless and at most 100 bytes long.
std::string StageName(std::string_view name);

}  // namespace orvane::node
