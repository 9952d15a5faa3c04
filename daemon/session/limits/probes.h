// Learning an agent's usage limits: Claude Code's from the headers of its model's answers, the others' by asking their
// programs. A probe always ends the program that it started, with its whole process group.
#pragma once

#include <functional>
#include <optional>

#include "api/api.h"
#include "base/context.h"
#include "base/path.h"
#include "korvel/v0/stats.pb.h"

namespace orvane::session {

// A response header by name, in any case; "" when it is absent.
using HeaderGetter = std::function<std::string_view(std::string_view name)>;

// Nothing when the headers tell no limit. Here and below, `updated_at_ms` is left to the caller.
std::optional<api::AgentLimits> ClaudeFromHeaders(const HeaderGetter& get);

// These throw unless they learn at least one window.
api::AgentLimits ProbeAgy(const Context& ctx, const Path& program);
api::AgentLimits ProbeCodex(const Context& ctx, const Path& program);
api::AgentLimits ProbeGrok(const Context& ctx, const Path& program);

}  // namespace orvane::session
