#include "base/log.h"

#include <unistd.h>

#include "base/sync.h"
#include "base/text.h"

namespace orvane::log {
namespace {

Guarded<Sink>& sink() {
  static auto& sink = *new Guarded<Sink>;  // never destroyed: a thread may log while the process exits
  return sink;
}

}  // namespace

Sink SetSink(Sink replacement) { return std::exchange(*sink().Lock(), std::move(replacement)); }

void internal::AppendAttribute(std::string& line, std::string_view key, std::string_view value) {
  const std::string quoted = Quote(value);
  const bool plain = !value.empty() && quoted.size() == value.size() + 2 && value.find_first_of(" =") == value.npos;
  line += fmt::format(" {}={}", key, plain ? value : quoted);
}

void internal::Emit(Level level, std::string_view line) {
  static constexpr const char* kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  std::string text = fmt::format("{} {}", kNames[static_cast<int>(level)], line);
  const auto custom = sink().Lock();
  if (*custom) return (*custom)(level, text);
  if (level == Level::kDebug) return;
  text = fmt::format("{} {}\n", TimeZone::Local().Format("%Y/%m/%d %H:%M:%S", Now()), text);
  // A log that cannot be written has nowhere to say so.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace orvane::log
