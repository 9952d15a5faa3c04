// Reads the request side of a journal line from the raw body of a call to the Messages endpoint: the model, the agent's
// session, one short hash per prompt unit (the tool definitions, each system entry, each message), the units that carry
// a cache marker, how many bytes each kind of content takes, and how far the prompt agrees with the recent prompts of
// the same session and model. Nothing is re-encoded: a unit is hashed over the client's own bytes without its markers.
#pragma once

#include <deque>

#include "metering/cacheproxy/journal.h"

namespace orvane::metering {

// The first 6 bytes of the SHA-256 of `bytes`, as 12 hexadecimal digits.
std::string ShortHash(std::string_view bytes);

// The agent's session as the request's metadata names it; "" when it names none.
std::string SessionFromUserID(std::string_view user_id);

// The units of one request.
struct PromptUnits {
  Strings hashes;  // the tools unit when there is one, then the system units, then the messages
  std::vector<int> cache_control;
  Strings cache_ttl;  // of each unit in `cache_control`
  size_t system_from = 0, messages_from = 0;
  Composition composition;
  std::string model, user_id;
  bool has_tools = false;
};

// Throws for a body that is not a JSON object, for invalid JSON, and for a message that is not an object.
PromptUnits AnalyseRequest(std::string_view body);

// The hash lists of the latest requests of each session and model, in memory only. Thread-safe.
class PrefixHistory {
 public:
  static constexpr size_t kKeys = 1000, kPerKey = 8;

  struct Match {
    int first_changed = -1;  // -1 when the key has no earlier request
    int prev_blocks = 0;
  };

  // Compares with the closest of the key's latest requests, then remembers this one.
  Match Observe(const std::string& key, const Strings& hashes);

 private:
  struct State {
    std::map<std::string, std::deque<Strings>> lists;
    std::deque<std::string> order;  // as first seen
  };
  Guarded<State> state_;
};

// Fills the request side of `line`. Never throws: a body that does not parse sets parse_error, and is still forwarded.
void ObserveRequest(PrefixHistory& history, std::string_view body, std::string_view session_header, JournalLine& line);

}  // namespace orvane::metering
