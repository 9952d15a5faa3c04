// A list of machines, each with a `node_id`, in memory and as a JSON array in a file. A change that cannot be written
// throws and does not happen. Thread-safe.
#pragma once

#include "base/collections.h"
#include "base/files.h"
#include "base/json.h"
#include "base/sync.h"

namespace orvane::hub {

template <class Entry>
class MachineRegistry {
 public:
  using Entries = std::vector<Entry>;

  // A missing file is an empty list. A damaged one throws, and is left as it is.
  explicit MachineRegistry(Path path) : path_(std::move(path)) {
    const auto text = Wrapping("read " + BaseName(path_), [&] { return ReadFileIfExists(path_); });
    if (text) *entries_.Lock() = Wrapping("parse " + BaseName(path_), [&] { return json::Decode<Entries>(*text); });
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
  void change(const std::function<void(Entries&)>& edit) {
    const auto entries = entries_.Lock();
    Entries changed = *entries;
    edit(changed);
    if (changed == *entries) return;
    if (const auto error = Try([&] { WriteFileAtomic(path_, json::Encode(changed, json::kIndented)); })) {
      throw error->Wrap("{}", BaseName(path_)).WithCode(Code::kInternal);
    }
    *entries = std::move(changed);
  }

  const Path path_;
  Guarded<Entries> entries_;
};

}  // namespace orvane::hub
