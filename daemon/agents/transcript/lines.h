// Reading files of JSON lines while an agent appends to them, in bounded memory.
#pragma once

#include <functional>

#include "base/files.h"
#include "base/text.h"

namespace orvane::agents {

// With the line feed. Only a tool's output or an image makes a longer line, and nothing reads those.
inline constexpr size_t kMaxLineBytes = 4 * MiB + 256 * KiB;

// The view is valid during the call.
using LineVisitor = std::function<void(std::string_view line)>;

// Throws unless it is a regular file that can be read.
File OpenTranscript(const Path& path);

// Visits the complete lines from `offset` up to `end`, without their line ends, and returns the offset after the last.
// Longer lines than kMaxLineBytes are passed over, and a failing read only ends the scan.
uint64_t ScanLines(File& file, uint64_t offset, const LineVisitor& visit, uint64_t end = UINT64_MAX);
uint64_t ScanLines(const Path& path, uint64_t offset, const LineVisitor& visit);

// Offers each line, even an unfinished last one, cut to `max_bytes`, until `wanted` says yes. An unreadable file has
// none.
void FindLine(const Path& path, size_t max_bytes, const std::function<bool(std::string_view line)>& wanted);
std::string FileFirstLine(const Path& path, size_t max_bytes = kMaxLineBytes);

// A quick look at a line before decoding it: far faster than Contains for markers that begin with a quote.
bool Mentions(std::string_view line, std::string_view marker);
bool MentionsAny(std::string_view line, std::initializer_list<std::string_view> markers);

// The value of the first "cwd" key in a piece of JSON, which may be cut off anywhere after it.
std::optional<std::string> FindCwd(std::string_view text);

}  // namespace orvane::agents
