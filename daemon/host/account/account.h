// Who is signed in to the product's backend, and whether telemetry may be sent. Signing in is an authorisation-code
// flow with PKCE that ends at a short-lived loopback server. Thread-safe; owned by a daemon in role "all".
#pragma once

#include "base/tasks.h"
#include "base/url.h"
#include "host/account/client.h"
#include "host/account/result_page.h"
#include "host/settings.h"

namespace orvane::host {

struct AccountConfig {
  // From ORVANE_ACCOUNT_URL, ORVANE_ACCOUNT_SITE_URL and ORVANE_TELEMETRY.
  static AccountConfig FromEnv(const Path& data_dir);

  Path data_dir;
  std::string api_url, site_url;
  bool telemetry_forced_off = false;
  Clock* clock = &Clock::Real();
};

struct AccountStatus {
  bool signed_in = false;
  std::string email, username, user_id;
  std::string_view storage;  // see TokenStore
  bool login_pending = false;
  std::string last_error;
};

class Account {
 public:
  // Destroying it aborts a pending sign-in.
  explicit Account(AccountConfig config);

  const std::string& APIURL() const { return client_.base_url(); }
  AccountStatus Status() const;
  std::optional<std::string> Token() const;

  // Returns the address to open in a browser. An earlier attempt is cancelled, and the last error says so until this
  // one ends.
  std::string StartLogin();

  // Signs out here whatever the backend says; throws only when the stored credentials cannot be removed.
  void Logout(const Context& ctx);

  // The backend refused the token: signs out, and shows `reason`.
  void MarkRejected(const std::string& reason);

  bool TelemetryEnabled() const { return !TelemetryForcedOff() && state_.Lock()->telemetry; }
  bool TelemetryForcedOff() const { return config_.telemetry_forced_off; }

  // It takes effect even when saving it throws.
  void SetTelemetry(bool enabled);

 private:
  struct Attempt {
    std::string state, verifier;
    Latch done;
  };
  struct State {
    std::optional<Credentials> credentials;
    std::shared_ptr<Attempt> pending;
    std::string last_error;
    bool telemetry = true;
  };

  void serveAttempt(const Context& ctx, Listener listener, Attempt& attempt);
  ResultPage callback(const Context& ctx, Attempt& attempt, const Query& query);
  bool signIn(Attempt& attempt, const Credentials& credentials);
  void fail(Attempt& attempt, const std::string& reason);

  const AccountConfig config_;
  const AccountClient client_;
  const Settings settings_;
  Guarded<State> state_;
  std::mutex changing_;  // keeps what is stored in step with `state_`; taken before it
  const std::unique_ptr<TokenStore> store_;
  TaskGroup attempts_;
};

}  // namespace orvane::host
