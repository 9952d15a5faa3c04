// The journal of the cache proxy, cacheproxy.jsonl in the data directory: one JSON line per observed call to the
// Messages endpoint, saying how the prompt was made up and how it used the prompt cache. Thread-safe.
#pragma once

#include <map>

#include "base/files.h"
#include "base/json.h"
#include "base/sync.h"

namespace orvane::metering {

inline constexpr std::string_view kJournalName = "cacheproxy.jsonl";
inline constexpr uint64_t kJournalMaxBytes = 50 * MiB;

// The token usage of one answer.
struct TokenUsage {
  int64_t input_tokens = 0, cache_write = 0, cache_read = 0;
  int64_t cache_write_5m = 0, cache_write_1h = 0, output_tokens = 0;
  std::string stop_reason, stream_error;

  void Fields(json::Fields& field);
};

// Bytes of the raw request that fall to each kind of content.
struct Composition {
  int64_t tools = 0, tools_n = 0, system = 0, user_text = 0, assistant_text = 0, thinking = 0;
  std::map<std::string, int64_t> tool_use, tool_result;  // by tool name
  int64_t media = 0, media_n = 0, other = 0;

  void AddMedia(int64_t bytes) {
    media += bytes;
    ++media_n;
  }
  void Fields(json::Fields& field);
};

struct JournalLine {
  std::string ts;  // RFC 3339 in UTC, with nanoseconds
  std::string model, session, window;
  std::string answer;   // the id of the model's answer to a window's call
  std::string request;  // the id that the API gave the call, in its answer's request-id header
  int status = 0;
  int64_t ms = 0, bytes_in = 0;
  bool parse_error = false;
  std::string error;
  int retries = 0;
  std::string tools;
  Strings system, messages;
  std::vector<int> cache_control;
  Strings cache_ttl;
  std::string beta;
  bool beta_1h = false;
  std::string resp_encoding;
  int first_changed = -1, prev_blocks = 0, n_blocks = 0;
  std::optional<TokenUsage> usage;
  std::optional<Composition> composition;

  // Whether the client was served the whole answer, with its figures.
  bool Served() const;
  void Fields(json::Fields& field);
};

// The journal file, with one older generation beside it (".1"). A line is never split between the two.
class RotatingLog {
 public:
  // Creates the file, mode 0600. Throws when it cannot be opened.
  RotatingLog(Path path, uint64_t max_bytes = kJournalMaxBytes);

  // One whole line. Throws "file already closed" after Close, and what the write throws.
  void Write(std::string_view bytes);
  void Close();

 private:
  struct State {
    File file;
    uint64_t size = 0;
  };
  void rotate(State& state);

  const Path path_;
  const uint64_t max_bytes_;
  Guarded<State> state_;
};

// The journal files of a data directory, the older first.
std::vector<Path> JournalPaths(const Path& data_dir);

}  // namespace orvane::metering
