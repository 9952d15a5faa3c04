// A chat event as clients see it.
#pragma once

#include "api/api.h"
#include "chat/event.h"
#include "korvel/v0/chat.pb.h"

namespace orvane::chat {

// `offset` and `is_replay` are left to the caller. A word that the API does not know becomes UNSPECIFIED. The event's
// texts move into the message, so that a large one is held once.
api::ChatEvent ChatEventToProto(Event event);

}  // namespace orvane::chat
