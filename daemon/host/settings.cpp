/*
 * Reads and changes one key of a JSON table whose values stay raw text, so a change carries the
 * other keys along without knowing their types. Reading and changing share one lock, and both fall
 * back on an earlier version when the file is damaged, but only a change repairs it.
 */
#include "host/settings.h"

#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "host/json_backup.h"

namespace orvane::host {
namespace {

using Table = std::map<std::string, json::Raw>;

// Held across the read and the write of a change, or two changes at once could each drop the
// other's key.
std::mutex settings_mutex;

}  // namespace

std::optional<bool> Settings::Bool(const std::string& key) const { return json::TryDecode<bool>(raw(key)); }

std::optional<uint32_t> Settings::Uint(const std::string& key) const { return json::TryDecode<uint32_t>(raw(key)); }

std::string Settings::raw(const std::string& key) const {
  const std::lock_guard lock(settings_mutex);
  // Until the next change puts it back, a damaged file reads as the version before it.
  std::string text = TryReadFile(path_).value_or("");
  if (Table table; json::DecodeInto(text, table)) text = TryReadFile(PreviousPath(path_)).value_or("");
  return json::DecodeLoosely<Table>(text)[key].text;
}

void Settings::setRaw(const std::string& key, std::string value) const {
  const std::lock_guard lock(settings_mutex);
  Table table;
  const auto text = Wrapping("read " + path_.native(), [&] { return ReadFileIfExists(path_); });
  if (const auto damage = text ? json::DecodeInto(*text, table) : std::nullopt) {
    const auto previous =
        Recover(path_, damage->message(), [](const std::string& bytes) { return json::Valid(bytes); });
    // The failed decode may have filled part of the table.
    table.clear();
    if (previous) table = json::DecodeLoosely<Table>(*previous);
  }
  // The text goes into the file as it is, so it must already be JSON.
  table[key].text = std::move(value);
  Wrapping("mkdir", [&] { MakeDirs(DirName(path_)); });
  Wrapping("write " + path_.native(),
           [&] { WriteFileAtomic(path_, json::Encode(table, json::kIndented), {.keep_previous = true}); });
}

}  // namespace orvane::host
