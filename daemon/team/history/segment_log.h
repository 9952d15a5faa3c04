// Finding and reading a segment's chat log. Thread-safe.
#pragma once

#include "chat/log.h"
#include "team/segment.h"

namespace orvane::team {

// The client id of the message that makes a new employee introduce itself. Users are never shown it.
inline constexpr std::string_view kIntroClientID = "orvane-intro";

// The agent's own log or, for a remote segment, the hub's mirror. Empty while the agent has not named its session.
Path SegmentLogPath(const Path& data_dir, const Segment& segment);

// The hub's mirror wherever there is one, else the agent's own log: a segment stored before segments named their node
// has only its mirror here. For the tidy-up, which must not miss a conversation.
Path TidySegmentLogPath(const Path& data_dir, const Segment& segment);

// Hands `visit` each event from the line boundary `from` up to `max_size` (negative: to the end), in constant memory.
// A line that is unfinished or no event is passed over, and a missing log is empty. Throws chat::ErrInvalidOffset.
void ReadSegmentEvents(const Path& path, int64_t from, int64_t max_size,
                       const std::function<void(const chat::Entry&)>& visit);

// The event's text when it is part of an answer, and not of the agent's reasoning; else null.
const chat::AgentText* ReplyText(const chat::Event& event);

}  // namespace orvane::team
