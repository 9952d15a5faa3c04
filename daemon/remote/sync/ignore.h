// Which paths a folder sync leaves out.
#pragma once

#include "base/text.h"

namespace orvane::remote {

// Part of every session.
Strings DefaultIgnore();

// Whether `relative_path`, or a folder above it, is left out. The last pattern that matches decides; "!" negates one,
// a leading "/" anchors it at the root, and "**" stands for any number of folders.
bool Ignored(const Strings& patterns, std::string_view relative_path);

}  // namespace orvane::remote
