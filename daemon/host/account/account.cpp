#include "host/account/account.h"

#include "base/crypto.h"
#include "base/log.h"
#include "http/loopback.h"
#include "http/server.h"

namespace orvane::host {
namespace {

constexpr Duration kLoginLimit = 300s;
constexpr Duration kHeadLimit = 5s;
constexpr Duration kPageGrace = 500ms;  // for the last page to reach the browser
constexpr Duration kServerStopLimit = 2s;

constexpr ResultPage failedPage(int status, std::string_view text) { return {status, "Sign-in failed", text}; }
constexpr ResultPage kMismatchPage =
    failedPage(400, "This response doesn't match the sign-in started in Orvane. Start again from the app.");

}  // namespace

// The defaults are reserved names that reach nobody.
AccountConfig AccountConfig::FromEnv(const Path& data_dir) {
  return {data_dir, FirstNonEmpty({GetEnv("ORVANE_ACCOUNT_URL"), "https://api.orvane.invalid"}),
          FirstNonEmpty({GetEnv("ORVANE_ACCOUNT_SITE_URL"), "https://orvane.invalid"}),
          IsOffWord(GetEnv("ORVANE_TELEMETRY"))};
}

Account::Account(AccountConfig config)
    : config_(std::move(config)),
      client_(config_.api_url),
      settings_(config_.data_dir),
      state_({.telemetry = settings_.Bool("telemetry").value_or(true)}),
      store_(TokenStore::Pick(config_.data_dir, state_.Lock()->credentials)) {}

AccountStatus Account::Status() const {
  const State state = state_.Copy();
  const Credentials who = state.credentials.value_or(Credentials{});
  return {state.credentials.has_value(), who.email,       who.username, who.user_id, store_->Storage(),
          state.pending != nullptr,      state.last_error};
}

std::optional<std::string> Account::Token() const {
  const auto state = state_.Lock();
  return state->credentials ? std::optional(state->credentials->token) : std::nullopt;
}

std::string Account::StartLogin() {
  const auto attempt = std::make_shared<Attempt>(Attempt{Hex(RandomBytes(16)), Base64Url(RandomBytes(32))});
  Listener listener = Wrapping("listen loopback", [] { return Listener::Tcp("127.0.0.1:0"); });
  const Query query{{{"code_challenge", Base64Url(Sha256(attempt->verifier))},
                     {"redirect_uri", fmt::format("http://{}/callback", listener.Address())},
                     {"state", attempt->state}}};

  const auto state = state_.Lock();
  attempts_.Go("sign-in", [this, attempt, listener = std::move(listener)](const Context& ctx) mutable {
    serveAttempt(ctx, std::move(listener), *attempt);
  });
  state->last_error.clear();
  // The attempt that this one replaces has failed, and says so until this one ends.
  if (const auto previous = std::exchange(state->pending, attempt)) {
    state->last_error = "sign-in cancelled";
    previous->done.Set();
  }
  return fmt::format("{}/auth?{}", TrimRight(config_.site_url, "/"), query.Encode());
}

void Account::serveAttempt(const Context& ctx, Listener listener, Attempt& attempt) {
  http::Router router;
  router.Add("/callback", [&](const Context& call, http::Request& request, http::ResponseWriter& response) {
    callback(call, attempt, Query::Parse(request.query)).Send(call, response);
  });
  http::Server server(std::move(listener), http::LoopbackOnly(std::move(router)), {.head_timeout = kHeadLimit});
  const bool timed_out = config_.clock->Sleep(CancelScope(ctx, attempt.done.context()), kLoginLimit);
  fail(attempt, timed_out ? "sign-in timed out" : "sign-in cancelled");
  ctx.Sleep(kPageGrace);
  server.Shutdown(ctx.WithTimeout(kServerStopLimit));
}

ResultPage Account::callback(const Context& ctx, Attempt& attempt, const Query& query) {
  if (query.Get("state") != attempt.state || attempt.done.IsSet()) return kMismatchPage;
  if (query.Get("code").empty()) return failedPage(400, "No code in the response. Start again from the app.");
  try {
    if (!signIn(attempt, client_.ExchangeCode(ctx, query.Get("code"), attempt.verifier))) return kMismatchPage;
    return {200, "You're signed in", "You can close this tab and return to Orvane."};
  } catch (const Error& error) {
    fail(attempt, "exchange code: " + error.message());
    return failedPage(502, error.Is(ErrRejected)
                               ? "Access isn't open for this account yet."
                               : "Orvane couldn't finish signing in. Check the app for details and try again.");
  }
}

// False when the attempt has ended meanwhile.
bool Account::signIn(Attempt& attempt, const Credentials& credentials) {
  const std::lock_guard changing(changing_);
  if (attempt.done.IsSet()) return false;
  if (const auto error = Try([&] { store_->Save(credentials); })) {
    log::Warn("account: save credentials", "storage", store_->Storage(), "err", *error);
  }
  const auto state = state_.Lock();
  state->credentials = credentials;
  if (state->pending.get() == &attempt) {
    state->pending.reset();
    state->last_error.clear();  // what an earlier attempt left no longer holds
  }
  attempt.done.Set();
  return true;
}

// Does nothing to an attempt that is over.
void Account::fail(Attempt& attempt, const std::string& reason) {
  const auto state = state_.Lock();
  if (state->pending.get() != &attempt) return;
  state->pending.reset();
  state->last_error = reason;
  attempt.done.Set();
}

void Account::Logout(const Context& ctx) {
  std::unique_lock changing(changing_);
  const auto credentials = std::exchange(state_.Lock()->credentials, std::nullopt);
  state_.Lock()->last_error.clear();
  const auto not_cleared = Try([&] { store_->Clear(); });
  changing.unlock();

  if (const auto error = credentials ? Try([&] { client_.Logout(ctx, credentials->token); }) : std::nullopt) {
    log::Warn("account: backend logout failed, clearing locally anyway", "err", *error);
  }
  if (not_cleared) throw *not_cleared;
}

void Account::MarkRejected(const std::string& reason) {
  const std::lock_guard changing(changing_);
  {
    const auto state = state_.Lock();
    state->credentials.reset();
    state->last_error = reason;
  }
  if (const auto error = Try([&] { store_->Clear(); })) {
    log::Warn("account: clear credentials after rejection", "err", *error);
  }
  log::Info("account: signed out by backend", "reason", reason);
}

void Account::SetTelemetry(bool enabled) {
  const std::lock_guard changing(changing_);
  state_.Lock()->telemetry = enabled;
  settings_.SetBool("telemetry", enabled);
}

}  // namespace orvane::host
