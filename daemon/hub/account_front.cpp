/*
 * Answers the account calls by asking host::Account and copying its state into response messages.
 * Operations that start, end or change something go through internally(), which gives their
 * failures one code and a label; AuthStatus reads without it.
 */
#include "hub/account_front.h"

namespace orvane::hub {
namespace {

// Wrapping is the inner call, so the label is added before the error gets its code. The action's
// result is passed on, as StartLogin needs for its URL.
auto internally(std::string_view what, auto action) {
  return FailingAs(Code::kInternal, [&] { return Wrapping(what, action); });
}

}  // namespace

api::StartLoginResponse AccountFront::StartLogin(const Context&, const api::StartLoginRequest&) {
  api::StartLoginResponse response;
  response.set_auth_url(internally("start login", [&] { return account_.StartLogin(); }));
  return response;
}

api::AuthStatusResponse AccountFront::AuthStatus(const Context&, const api::AuthStatusRequest&) {
  const host::AccountStatus status = account_.Status();
  api::AuthStatusResponse response;
  response.set_signed_in(status.signed_in);
  response.set_email(status.email);
  response.set_username(status.username);
  response.set_user_id(status.user_id);
  // Any storage other than kFile is reported as the keychain.
  response.set_storage(status.storage == host::TokenStore::kFile ? api::TOKEN_STORAGE_FILE
                                                                 : api::TOKEN_STORAGE_KEYCHAIN);
  response.set_login_pending(status.login_pending);
  response.set_last_error(status.last_error);
  response.set_telemetry_enabled(account_.TelemetryEnabled());
  response.set_telemetry_forced_off(account_.TelemetryForcedOff());
  return response;
}

api::LogoutResponse AccountFront::Logout(const Context& ctx, const api::LogoutRequest&) {
  internally("logout", [&] { account_.Logout(ctx); });
  return {};
}

api::SetTelemetryResponse AccountFront::SetTelemetry(const Context&, const api::SetTelemetryRequest& request) {
  internally("set telemetry", [&] { account_.SetTelemetry(request.enabled()); });
  api::SetTelemetryResponse response;
  // Read back from the account, not echoed from the request, so the caller sees the setting that
  // the account now reports.
  response.set_enabled(account_.TelemetryEnabled());
  response.set_forced_off(account_.TelemetryForcedOff());
  return response;
}

}  // namespace orvane::hub
