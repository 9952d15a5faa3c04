// Searches a window's whole output, cleaned of control sequences, in one pass and bounded memory. Takes no lock.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/path.h"
#include "base/text.h"

namespace orvane::session {

inline constexpr Sentinel ErrInvalidSearch{"invalid search request"};

struct SearchOpts {
  std::string query;
  bool regex = false, case_sensitive = false;
  int64_t limit = 0;           // 200 by default, at most 1000
  int64_t context_lines = 0;   // at most 3
  uint64_t before_offset = 0;  // when set, only lines that start before it
};

struct SearchHit {
  uint64_t offset = 0;  // of the line's start
  uint64_t line = 0;    // from 1
  std::string text;
  uint32_t match_start = 0, match_end = 0;  // bytes of `text`
  Strings before, after;
};

struct SearchResult {
  std::vector<SearchHit> hits;  // newest first
  uint64_t total = 0;           // in the whole file
  bool truncated = false;
  uint64_t scanned_bytes = 0;
  uint64_t next_before_offset = 0;  // where the next page starts, when truncated
};

// A missing file has no hits. All returned texts are valid UTF-8.
SearchResult SearchScrollback(const Context& ctx, const Path& scrollback, const SearchOpts& opts);

}  // namespace orvane::session
