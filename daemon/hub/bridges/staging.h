// Makes pasted files readable in a window, wherever it runs. A file that the window's machine already has, through a
// mount or the folder sync, is answered with its path there; any other is sent to the node.
#pragma once

#include "hub/core.h"

namespace orvane::hub {

api::StageFilesResponse StageFiles(const Context& ctx, Core& core, const api::StageFilesRequest& request);

}  // namespace orvane::hub
