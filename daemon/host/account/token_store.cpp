#include "host/account/token_store.h"

#include "base/collections.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"

namespace orvane::host {
namespace {

// A locked keyring may wait for a person, and the daemon's start must not.
constexpr Duration kKeyringLimit = 5s;

class KeyringStore : public TokenStore {
 public:
  std::string_view Storage() const override { return kKeychain; }

  std::optional<Credentials> Load() override {
    const auto secret = Wrapping("keyring.Get", [] { return secretTool({"lookup"}); });
    if (!secret) return std::nullopt;
    return Wrapping("keyring: decode credentials", [&] { return json::Decode<Credentials>(*secret); });
  }

  void Save(const Credentials& credentials) override {
    Wrapping("keyring.Set", [&] {
      if (!secretTool({"store", "--label=Orvane"}, json::Encode(credentials))) throw Error("nothing was stored");
    });
  }

  void Clear() override {
    Wrapping("keyring.Delete", [] { secretTool({"clear"}); });
  }

 private:
  // Nothing for "not found", which the program tells by failing without a word. The secret travels only through pipes.
  static std::optional<std::string> secretTool(const Strings& operation, std::optional<std::string> secret = {}) {
    Strings argv = {"secret-tool"};
    Append(argv, operation);
    Append(argv, {"service", "app.orvane.daemon", "username", "session"});
    const RunResult result = RunCommand(Timeout(kKeyringLimit), {.argv = argv}, {.input = std::move(secret)});
    if (result.ok()) return result.out;
    if (result.status.code == 1 && IsBlank(result.err)) return std::nullopt;
    throw Error(FirstNonEmpty({Trim(result.err), result.status.ToString()}));
  }
};

class FileStore : public TokenStore {
 public:
  explicit FileStore(Path path) : path_(std::move(path)) {}

  std::string_view Storage() const override { return kFile; }

  std::optional<Credentials> Load() override {
    const auto text = Wrapping("read " + path_.native(), [&] { return ReadFileIfExists(path_, MiB); });
    if (!text) return std::nullopt;
    return Wrapping("decode " + path_.native(), [&] { return json::Decode<Credentials>(*text); });
  }

  void Save(const Credentials& credentials) override {
    Wrapping("write " + path_.native(),
             [&] { WriteFileAtomic(path_, json::Encode(credentials), {.make_dirs = true}); });
  }

  void Clear() override { Remove(path_); }

 private:
  const Path path_;
};

}  // namespace

void Credentials::Fields(json::Fields& field) {
  field("token", token);
  field("email", email);
  field("username", username);
  field("user_id", user_id);
  field("saved_at", saved_at);
}

std::unique_ptr<TokenStore> TokenStore::Pick(const Path& data_dir, std::optional<Credentials>& stored) {
  std::unique_ptr<TokenStore> store = std::make_unique<KeyringStore>();
  const auto unavailable = Try([&] { stored = store->Load(); });
  if (!unavailable) return store;

  const Path file = data_dir / "account.json";
  log::Warn("account: keychain unavailable, using file store", "file", file, "err", *unavailable);
  store = std::make_unique<FileStore>(file);
  if (const auto error = Try([&] { stored = store->Load(); })) {
    log::Warn("account: load credentials", "storage", store->Storage(), "err", *error);
  }
  return store;
}

}  // namespace orvane::host
