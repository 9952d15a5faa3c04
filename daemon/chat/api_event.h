// A chat event as clients see it.
#pragma once

#include "api/api.h"
#include "chat/event.h"
#include "korvel/v0/chat.pb.h"

namespace orvane::chat {

// `offset` and `is_replay` are left to the caller. A word that the API does not know becomes UNSPECIFIED.
api::ChatEvent ChatEventToProto(const Event& event);

}  // namespace orvane::chat
