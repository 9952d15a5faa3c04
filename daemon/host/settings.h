// settings.json: the user's switches, read and written key by key so that each owner touches only its own.
// A cheap value; one lock serialises the whole process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/path.h"

namespace orvane::host {

class Settings {
 public:
  explicit Settings(const Path& data_dir) : path_(data_dir / "settings.json") {}

  // Nothing when the file or the key is missing or damaged, or the value is of another type.
  std::optional<bool> Bool(const std::string& key) const;
  std::optional<uint32_t> Uint(const std::string& key) const;

  // Every other key stays as it is. A damaged file is moved aside first.
  void SetBool(const std::string& key, bool value) const { setRaw(key, value ? "true" : "false"); }
  void SetUint(const std::string& key, uint32_t value) const { setRaw(key, std::to_string(value)); }

 private:
  std::string raw(const std::string& key) const;
  void setRaw(const std::string& key, std::string value) const;

  Path path_;
};

}  // namespace orvane::host
