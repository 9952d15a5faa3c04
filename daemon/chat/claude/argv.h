// The command line that starts Claude Code as a chat.
#pragma once

#include "chat/transport.h"

namespace orvane::chat::claude {

// Leaves out a setting whose value is not acceptable. Throws ErrInvalidSessionID for an id that would read as a flag.
Strings Argv(const ArgvSpec& spec);

}  // namespace orvane::chat::claude
