// What was made of small files, kept until a file changes: a look-up costs one stat. Thread-safe.
#pragma once

#include <map>

#include "base/files.h"
#include "base/sync.h"

namespace orvane::session {

template <class T>
class FileCache {
 public:
  // `read(path)`, or what it gave last time. A file that is not there gives T{} and is forgotten.
  T Get(const Path& path, auto read) {
    const auto info = Stat(path);
    const auto entries = entries_.Lock();
    if (!info) {
      entries->erase(path);
      return {};
    }
    Entry& entry = (*entries)[path];
    if (entry.info != *info) entry = {*info, read(path)};
    return entry.value;
  }

 private:
  struct Entry {
    FileInfo info;
    T value;
  };
  Guarded<std::map<std::string, Entry>> entries_;
};

}  // namespace orvane::session
