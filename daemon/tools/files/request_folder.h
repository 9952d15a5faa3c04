// One folder of requests in a window's directory. The tools inside the window write "<id>.json"; the node writes the
// answers beside it and deletes the request. Two processes share it without a lock, since every file arrives by a
// rename. The node trusts nothing in it: only regular files are read, no link is followed, and every read is capped.
#pragma once

#include "base/files.h"
#include "base/json.h"

namespace orvane::tools {

// 1 to 64 letters, digits, "_" and "-". Every id passes this before it becomes part of a path.
bool ValidRequestID(std::string_view text);
std::string NewRequestID();

inline constexpr size_t kMaxRequestBytes = 256 * KiB;
inline constexpr size_t kMaxRequestsPerWindow = 10;  // of one kind, in one exchange

inline constexpr std::string_view kProposals = "proposals", kRunRequests = "run-requests",
                                  kResultRequests = "result-requests", kTeamRequests = "team-requests";

// One of a request's files, by its ending, and the most that its reader takes.
struct FileKind {
  std::string_view ending;
  size_t max_bytes = kMaxRequestBytes;
};
inline constexpr FileKind kRequest{".json"}, kStatus{".status"}, kResult{".result"}, kProgress{".progress"};

class RequestFolder {
 public:
  RequestFolder(const Path& data_dir, std::string_view window_id, std::string_view name);

  // Whether it and its window's directory are directories, and not links to some.
  bool Exists() const;

  // The ids that have such a file, in byte order.
  Strings List(FileKind kind) const;

  Path PathOf(std::string_view id, FileKind kind) const;
  bool Has(std::string_view id, FileKind kind) const { return Lstat(PathOf(id, kind)).has_value(); }
  void Remove(std::string_view id, FileKind kind) const;

  template <class Record>
  Record Read(std::string_view id, FileKind kind) const {
    return json::Decode<Record>(ReadFile(PathOf(id, kind), kind.max_bytes, Links::kRefuse));
  }

  // Nothing when it is missing or cannot be read.
  template <class Record>
  std::optional<Record> TryRead(std::string_view id, FileKind kind) const {
    const auto bytes = TryReadFile(PathOf(id, kind), kind.max_bytes, Links::kRefuse);
    return bytes ? json::TryDecode<Record>(*bytes) : std::nullopt;
  }

  // Every such file that can be read, under the id that its name gives it.
  template <class Record>
  std::vector<Record> ReadAll(FileKind kind) const {
    std::vector<Record> records;
    for (const std::string& id : List(kind)) {
      if (auto record = TryRead<Record>(id, kind)) records.emplace_back(std::move(*record)).id = id;
    }
    return records;
  }

  // Throws ErrTooLarge rather than write what its reader would refuse.
  void Write(std::string_view id, FileKind kind, const auto& record) const {
    writeBytes(id, kind, json::Encode(record, json::kPlain));
  }

 private:
  void writeBytes(std::string_view id, FileKind kind, std::string_view bytes) const;

  Path path_;
};

}  // namespace orvane::tools
