// For any answer of the hub that names a window and one of its requests. Internal to exchange/.
#pragma once

#include "base/log.h"
#include "tools/files/request_folder.h"

namespace orvane::tools {

// Nothing when an id is malformed or the window has no such folder.
std::optional<RequestFolder> FolderOf(const Path& data_dir, const auto& answer, std::string_view name) {
  if (!ValidRequestID(answer.session_id()) || !ValidRequestID(answer.request_id())) return std::nullopt;
  const RequestFolder folder(data_dir, answer.session_id(), name);
  return folder.Exists() ? std::optional(folder) : std::nullopt;
}

// Runs `write`, and logs its failure under `warning`.
void Deliver(const auto& answer, std::string_view warning, const auto& write) {
  if (const auto error = Try(write)) {
    log::Warn(warning, "session", answer.session_id(), "id", answer.request_id(), "err", *error);
  }
}

}  // namespace orvane::tools
