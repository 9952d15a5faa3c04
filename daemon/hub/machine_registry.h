// A list of machines, each with a `node_id`, in memory and as a JSON array in a file. A change that cannot be written
// throws and does not happen. Thread-safe.
#pragma once

#include "base/collections.h"
#include "base/files.h"
#include "base/json.h"
#include "base/sync.h"
#include "host/json_backup.h"

namespace orvane::hub {

template <class Entry>
class MachineRegistry {
 public:
  using Entries = std::vector<Entry>;

  // A missing file is an empty list. One that is empty or damaged is set aside and the version before its last change
  // put back, or, when there is none, the list starts empty; the log says which. One that cannot even be set aside
  // throws, and is left as it is.
  explicit MachineRegistry(Path path) : path_(std::move(path)) {
    auto text = Wrapping("read " + BaseName(path_), [&] { return ReadFileIfExists(path_); });
    if (!text) return;
    Entries entries;
    if (const auto damage = decode(*text, entries)) {
      text = host::Recover(path_, damage->message(), [](const std::string& previous) {
        Entries decoded;
        return !decode(previous, decoded);
      });
      entries.clear();
      if (text) entries = json::Decode<Entries>(*text);
      if (!text && Exists(path_)) throw damage->Wrap("parse {}", BaseName(path_));
    }
    *entries_.Lock() = std::move(entries);
  }

  Entries All() const { return entries_.Copy(); }

  std::optional<Entry> By(std::string Entry::*key, const std::string& value) const {
    const auto entries = entries_.Lock();
    const Entry* found = FindIf(*entries, [&](const Entry& entry) { return entry.*key == value; });
    return found ? std::optional(*found) : std::nullopt;
  }
  std::optional<Entry> ByNode(const std::string& node_id) const { return By(&Entry::node_id, node_id); }

  void Add(const Entry& entry) {
    change([&](Entries& entries) { entries.push_back(entry); });
  }
  void Remove(const std::string& node_id) {
    change([&](Entries& entries) { std::erase_if(entries, [&](const Entry& e) { return e.node_id == node_id; }); });
  }

  // Applies `edit` to each entry. Nothing is written when that changes nothing.
  void Edit(const std::function<void(Entry&)>& edit) {
    change([&](Entries& entries) { std::ranges::for_each(entries, edit); });
  }

 private:
  // Every change writes an array, so a list that holds only null is damaged: read as an empty one, the next change
  // would write that over the machines it had.
  static std::optional<Error> decode(std::string_view text, Entries& entries) {
    if (auto damage = json::DecodeInto(text, entries)) return damage;
    if (json::Reader(text).Peek() == json::Kind::kNull) {
      return Error(json::ErrMismatch, "json: cannot read null into a list of machines");
    }
    return std::nullopt;
  }

  void change(const std::function<void(Entries&)>& edit) {
    const auto entries = entries_.Lock();
    Entries changed = *entries;
    edit(changed);
    if (changed == *entries) return;
    if (const auto error =
            Try([&] { WriteFileAtomic(path_, json::Encode(changed, json::kIndented), {.keep_previous = true}); })) {
      throw error->Wrap("{}", BaseName(path_)).WithCode(Code::kInternal);
    }
    *entries = std::move(changed);
  }

  const Path path_;
  Guarded<Entries> entries_;
};

}  // namespace orvane::hub
