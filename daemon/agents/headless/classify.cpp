#include "agents/headless.h"
#include "base/regex.h"

namespace orvane::agents {
namespace {

// The part of the "infra" class that is a refusal for the rate of calls, which passes as surely as a lost connection.
constexpr std::string_view kRateLimit = R"(rate.?limit|\b429\b)";

}  // namespace

std::string ClassifyError(std::string_view text) {
  // The order decides overlaps: "rate limit reached" is a quota, "rate limit exceeded" is not.
  static const std::pair<const char*, Regex> classes[] = {
      {"quota", Regex("(?i)individual quota|resource_exhausted|quota (reached|exceeded)|insufficient[_ ]quota|"
                      "usage limit|hit your limit|limit reached|out of credits|credit balance is too low")},
      {"auth", Regex("(?i)not logged in|log ?in again|log back in|please run /login|"
                     "authentication (expired|required|failed)|authentication_error|invalid api key|"
                     "oauth token (has )?expired|location is not supported|api key has expired|"
                     "token refresh failed|invalid_grant")},
      {"infra",
       Regex(fmt::format("(?i)no such host|{}|{}", kRateLimit,
                         R"(overloaded|connection (reset|refused)|timeout waiting|)"
                         R"(tls handshake timeout|network issue|temporarily unavailable|eligibility check failed|)"
                         R"(internal server error|(http|status|code)[ :=]*5\d\d\b|"retryable":\s*true|)"
                         R"(econnreset|socket hang up|stream (error|disconnected)|unauthenticated|)"
                         R"(unexpected server error|database is locked)"))},
  };
  for (const auto& [name, pattern] : classes) {
    if (pattern.Matches(text)) return name;
  }
  return "";
}

bool IsRateLimited(std::string_view text) {
  static const Regex rate_limit(fmt::format("(?i){}", kRateLimit));
  return rate_limit.Matches(text);
}

std::string_view InfraCause(std::string_view text) { return IsRateLimited(text) ? "rate limit" : "network error"; }

}  // namespace orvane::agents
