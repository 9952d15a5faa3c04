// The cache proxy: a reverse proxy on the loopback interface between Claude Code windows and the Messages API. It
// forwards every request and streams every answer back unchanged, and for each call to the Messages endpoint it writes
// one journal line (journal.h) about the prompt's shape, the outcome and the token usage. Measuring never changes or
// stops the traffic: a failed analysis only marks the line, and a failed journal write is ignored. Thread-safe; owned
// by the window manager.
#pragma once

#include <functional>
#include <optional>

#include "base/env.h"
#include "base/net.h"
#include "base/url.h"
#include "metering/cacheproxy/analysis.h"

namespace orvane::http {
class Client;
class Server;
struct Request;
class ResponseWriter;
}  // namespace orvane::http

namespace orvane::metering {

class UsageTap;

inline constexpr uint16_t kDefaultCacheProxyPort = 7335;
inline constexpr std::string_view kDefaultUpstream = "https://api.anthropic.com";

// ORVANE_CACHE_PROXY_PORT when it is a number from 1 to 65535, else 7335.
uint16_t CacheProxyPort(const Env& env = CurrentEnv());

// ORVANE_CACHE_PROXY_UPSTREAM, or the public API. Throws unless it has a scheme and a host.
Url CacheProxyUpstream(const Env& env = CurrentEnv());

// The base URL that one window's agent is given: the proxy's URL, "/w/" and the window's id, with no trailing slash.
inline std::string CacheProxyWindowURL(std::string_view proxy_url, std::string_view window_id) {
  return fmt::format("{}/w/{}", proxy_url, window_id);
}

// Looks up a header of an answer: its first value in any case, "" when absent.
using HeaderLookup = std::function<std::string_view(std::string_view name)>;

struct CacheProxyOptions {
  // Each answer to an observed call, before its body passes on. Called from many requests at once.
  std::function<void(const HeaderLookup&)> on_limits;
  // The window and the agent session of each observed call that names both, before it is forwarded.
  std::function<void(const std::string& window_id, const std::string& session_id)> on_session;
  // The window and the model's id of each answer to an observed call that names both, once, before the client has the
  // answer's first event (a compressed one: once the whole answer has passed).
  std::function<void(const std::string& window_id, const std::string& answer_id)> on_answer;
  // The journal line of that call once its answer has ended well (`JournalLine::Served`): its window, answer, request,
  // model and figures. A client may record some answers nowhere else, as Claude Code records those of the summary that
  // compacts a conversation.
  std::function<void(const JournalLine& line)> on_served;
  std::vector<Duration> retry_pauses = {1s, 3s};  // before each resend of a request that never left
  Env env = CurrentEnv();                         // for the outbound proxy and the trusted certificates
};

class CacheProxy {
 public:
  // Opens the journal in `data_dir`, then serves `listener`. Throws when the journal cannot be opened.
  CacheProxy(const Path& data_dir, Listener listener, Url upstream, CacheProxyOptions options = {});
  ~CacheProxy();

  // "http://127.0.0.1:7335"
  const std::string& URL() const { return url_; }
  std::string WindowURL(std::string_view window_id) const { return CacheProxyWindowURL(url_, window_id); }

  // Waits for the requests in flight until `ctx` ends, then cuts them off; closes the journal once the calls cut off
  // have written their lines, saying so.
  void Close(const Context& ctx);

  // Closes as Close does, but hands back the listening socket, still listening, for the next image. Throws for a
  // listener that is not TCP, and then nothing is closed.
  Fd Detach(const Context& ctx);

 private:
  struct Observed;

  void serve(const Context& ctx, http::Request& request, http::ResponseWriter& response);
  void forward(const Context& ctx, http::Request& request, const std::string& path, http::ResponseWriter& response,
               Observed* observed);
  void fail(const Context& ctx, const Error& error, http::ResponseWriter& response, Observed* observed);
  void refuse(const Context& ctx, const Error& error, http::ResponseWriter& response, Observed& observed);
  void write(Observed& observed);
  void tell(Observed& observed, const UsageTap& tap);
  void tellServed(const Observed& observed);
  void awaitObserved();
  Url target(const std::string& path, const std::string& query) const;

  const Url upstream_;
  const CacheProxyOptions options_;
  RotatingLog journal_;
  std::mutex lines_;       // one whole line at a time; taken before the journal's own lock
  Guarded<int> observed_;  // the observed calls whose lines are not written yet
  Condition observed_ended_;
  std::atomic<bool> closing_ = false;
  PrefixHistory history_;
  const std::unique_ptr<http::Client> client_;
  std::string url_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace orvane::metering
