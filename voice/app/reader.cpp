/*
 * Gathers bytes into a line until a line end completes it, then parses the line and hands the
 * command over before looking at the next byte. Commands are therefore handled one by one, in
 * order, on the reading thread.
 */
#include "app/reader.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <system_error>

#include "core/text.h"

namespace orvane::voice {
namespace {

// CR LF needs no entry: the empty line between the two is skipped.
constexpr std::string_view kLineEnds[] = {"\n", "\r", "\u0085", "\u2028", "\u2029"};

// Empty at the end of the input.
std::span<char> readSome(int descriptor, std::span<char> buffer) {
  for (;;) {
    if (const ssize_t size = read(descriptor, buffer.data(), buffer.size()); size >= 0) return buffer.first(size);
    if (errno == EAGAIN) {
      pollfd readable{descriptor, POLLIN};
      poll(&readable, 1, -1);
    } else if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "cannot read commands");
    }
  }
}

bool removeLineEnd(std::string& line) {
  for (const auto end : kLineEnds) {
    if (!line.ends_with(end)) continue;
    line.resize(line.size() - end.size());
    return true;
  }
  return false;
}

void processLine(std::string_view line, Output& output, const std::function<void(const Command&)>& handle) {
  line = TrimBlanks(line);
  if (line.empty()) return;
  try {
    handle(ParseCommand(RepairUtf8(line)));
  } catch (const ProtocolError& error) {
    // Only a malformed command is answered here; other exceptions from the handler leave
    // ReadCommands.
    output.Emit(event::Error{"bad_command", error.what()});
  }
}

}  // namespace

void ReadCommands(int descriptor, Output& output, const std::function<void(const Command&)>& handle) {
  std::array<char, 4096> buffer;
  std::string line;
  for (std::span<char> bytes; !(bytes = readSome(descriptor, buffer)).empty();) {
    for (const char byte : bytes) {
      line += byte;
      if (!removeLineEnd(line)) continue;
      processLine(line, output, handle);
      line.clear();
    }
  }
  // The last line may lack a line end; after a complete one, this is empty and skipped.
  processLine(line, output, handle);
}

}  // namespace orvane::voice
