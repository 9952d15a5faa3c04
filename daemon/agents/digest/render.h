// A conversation as a Markdown digest within a budget.
#pragma once

#include "agents/digest/conversation.h"

namespace orvane::agents {

inline constexpr size_t kDigestBudgetRunes = 144'000;

// What the digest's header says of the session.
struct DigestSubject {
  std::string agent, title, cwd;
  Path transcript;
  uint64_t transcript_bytes = 0;
  Time built_at;
};

// The newest exchanges in full, older ones shortened, the oldest on one line each. To fit the budget, the oldest is
// shortened, made one line and left out before the next is touched.
std::string RenderDigest(const Conversation& conversation, const DigestSubject& subject,
                         size_t budget_runes = kDigestBudgetRunes);

}  // namespace orvane::agents
