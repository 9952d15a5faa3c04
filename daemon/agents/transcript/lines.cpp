/*
 * Reads transcripts line by line from a byte offset that the caller keeps between scans. ScanLines
 * is for following a growing file and moves only over complete lines; FindLine is for a single
 * look from the start and also takes an unfinished line.
 */
#include "agents/transcript/lines.h"

#include <cstring>

#include "base/regex.h"

namespace orvane::agents {
namespace {

// A failed read gives nothing, just as the end of the file does, so callers simply stop.
std::optional<BufferedReader::Line> nextLine(BufferedReader& reader, size_t max_bytes) {
  std::optional<BufferedReader::Line> line;
  Try([&] { line = reader.ReadLine({}, max_bytes); });
  return line;
}

// Resolves only the escapes that agents write in paths; any other stays as it is.
std::string unescapeJSONString(std::string_view body) {
  constexpr std::string_view kLetters = "\"/\\nrt", kMeanings = "\"/\\\n\r\t";
  std::string text;
  for (size_t at = 0; at < body.size(); ++at) {
    const size_t escape = body[at] == '\\' && at + 1 < body.size() ? kLetters.find(body[at + 1]) : kLetters.npos;
    text += escape == kLetters.npos ? body[at] : kMeanings[escape];
    // Steps over the letter as well, or the second backslash of an escaped pair would start an
    // escape of its own. A backslash at the very end is kept.
    at += escape != kLetters.npos;
  }
  return text;
}

}  // namespace

File OpenTranscript(const Path& path) {
  auto file = File::OpenRegular(path);
  if (!file) throw Error::System(ENOENT, "open " + path.native());
  return std::move(*file);
}

uint64_t ScanLines(File& file, uint64_t offset, const LineVisitor& visit, uint64_t end) {
  file.Seek(offset);
  BufferedReader reader(file);
  while (offset < end) {
    const auto line = nextLine(reader, kMaxLineBytes - 1);
    // An unfinished line is left for the next scan, which starts again at its first byte. With
    // offset 100, a line of 30 bytes and `end` 120, the result stays 100.
    if (!line || !line->terminated || offset + line->size > end) break;
    if (!line->too_long) visit(TrimRight(line->text, "\r"));
    // Counts overlong lines too; otherwise the scan would never get past one.
    offset += line->size;
  }
  return offset;
}

uint64_t ScanLines(const Path& path, uint64_t offset, const LineVisitor& visit) {
  File file = OpenTranscript(path);
  return ScanLines(file, offset, visit);
}

void FindLine(const Path& path, size_t max_bytes, const std::function<bool(std::string_view)>& wanted) {
  File file;
  if (Try([&] { file = OpenTranscript(path); })) return;
  BufferedReader reader(file);
  while (const auto line = nextLine(reader, max_bytes)) {
    if (wanted(line->text)) return;
  }
}

std::string FileFirstLine(const Path& path, size_t max_bytes) {
  std::string first;
  FindLine(path, max_bytes, [&](std::string_view line) {
    first = line;
    return true;
  });
  return first;
}

bool Mentions(std::string_view line, std::string_view marker) {
  // An empty view may hold a null pointer, which memmem must not be given.
  return !line.empty() && ::memmem(line.data(), line.size(), marker.data(), marker.size());
}

bool MentionsAny(std::string_view line, std::initializer_list<std::string_view> markers) {
  return std::ranges::any_of(markers, [&](std::string_view marker) { return Mentions(line, marker); });
}

std::optional<std::string> FindCwd(std::string_view text) {
  // The closing quote is required, so a value that is cut off is not taken for a shorter path. An
  // escaped quote does not end the value. The search ignores nesting, so a "cwd" in an inner
  // object counts if it comes first.
  static const Regex cwd(R"re("cwd"\s*:\s*"((?:[^"\\]|\\.)*)")re");
  const auto match = cwd.Find(text);
  if (!match) return std::nullopt;
  return unescapeJSONString(match->at(1));
}

}  // namespace orvane::agents
