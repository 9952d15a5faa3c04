/*
 * Merges nodes.json and the --node flags into one list by id, then makes a client for each entry.
 * Both sources pass through add and so obey the same rules. Clients are made only after the merge,
 * so an address that a flag replaced is never parsed.
 */
#include "node/remotes.h"

#include "base/collections.h"
#include "base/files.h"
#include "base/json.h"

namespace orvane::node {
namespace {

struct Entry {
  std::string id, url;

  void Fields(json::Fields& field) {
    field("id", id);
    field("url", url);
  }
};

void add(std::vector<Entry>& entries, std::string_view id, std::string_view url) {
  // Trimmed before the checks, so " b " and "b" are one node, and " local " is as reserved as
  // "local".
  id = Trim(id);
  if (id.empty() || id == kLocalId) throw Error("node id {}: empty or reserved", Quote(id));
  // A known id keeps its place and takes the new url, also when both entries come from the same
  // source.
  Entry* known = FindIf(entries, [&](const Entry& entry) { return entry.id == id; });
  (known ? *known : entries.emplace_back(Entry{std::string(id)})).url = Trim(url);
}

}  // namespace

std::vector<Remote> LoadRemotes(const Strings& flags, const Path& data_dir) {
  std::vector<Entry> entries;
  // A missing file is no error and counts as an empty list below.
  const auto text = Wrapping("read nodes.json", [&] { return ReadFileIfExists(data_dir / "nodes.json"); });
  const auto stored =
      Wrapping("parse nodes.json", [&] { return json::Decode<std::vector<Entry>>(text.value_or("[]")); });
  for (const Entry& entry : stored) Wrapping("nodes.json", [&] { add(entries, entry.id, entry.url); });
  for (const std::string& flag : flags) {
    const Halves halves = Cut(flag, "=");
    if (!halves.found) throw Error("--node {}: want id=url", Quote(flag));
    Wrapping("--node", [&] { add(entries, halves.before, halves.after); });
  }

  std::vector<Remote> remotes;
  for (const Entry& entry : entries) {
    remotes.push_back({entry.id, Wrapping("node " + entry.id, [&] { return Client::New(entry.url); })});
  }
  return remotes;
}

}  // namespace orvane::node
