// `orvaned cacheproxy report`: a plain-text analysis of the cache proxy's journal. Where the token bill goes, cache
// reads by context size, cache rebuilds and their causes, the make-up of the prompt, and the sessions that cost most.
#pragma once

#include "base/io.h"
#include "base/path.h"

namespace orvane::metering {

// The journal's lines from `since` on (unset: all of them), from the files in order. Missing files are no error.
void Report(const Context& ctx, Writer& out, const std::vector<Path>& paths, Time since);

// Digits grouped by three: 1234567 gives "1,234,567".
std::string FormatTokens(double number);

}  // namespace orvane::metering
