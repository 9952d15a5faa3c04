// Where the signed-in user's credentials are kept between starts. For one thread at a time.
#pragma once

#include <memory>
#include <optional>

#include "base/json.h"

namespace orvane::host {

struct Credentials {
  std::string token, email, username, user_id;
  Time saved_at;

  void Fields(json::Fields& field);
};

class TokenStore {
 public:
  static constexpr std::string_view kKeychain = "keychain", kFile = "file";

  // The Secret Service when it answers, else account.json. `stored` gets what is in it.
  static std::unique_ptr<TokenStore> Pick(const Path& data_dir, std::optional<Credentials>& stored);

  virtual ~TokenStore() = default;
  virtual std::string_view Storage() const = 0;
  virtual std::optional<Credentials> Load() = 0;
  virtual void Save(const Credentials& credentials) = 0;
  virtual void Clear() = 0;
};

}  // namespace orvane::host
