/*
 * Decides on a proxy in steps that may each end with none: a loopback host, no proxy variable set,
 * a NO_PROXY entry that covers the target. The proxy's own address is parsed last, so a malformed
 * one throws only for a target that would use it. Target and entries are lower-cased first, as
 * exempts compares text exactly.
 */
#include "http/proxy.h"

#include <arpa/inet.h>

#include "base/net.h"

namespace orvane::http {
namespace {

std::string variable(const Env& env, std::string_view name) {
  return FirstNonEmpty({LookupEnv(env, name).value_or(""), LookupEnv(env, ToLower(name)).value_or("")});
}

// An IP address as a text of "0" and "1"; empty for anything else.
std::string bitsOf(std::string_view host) {
  unsigned char bytes[sizeof(in6_addr)];
  const bool is_v6 = Contains(host, ":");
  if (::inet_pton(is_v6 ? AF_INET6 : AF_INET, std::string(host).c_str(), bytes) != 1) return "";
  return fmt::format("{:08b}", fmt::join(std::span(bytes, is_v6 ? sizeof(in6_addr) : sizeof(in_addr)), ""));
}

bool exempts(std::string_view entry, const HostPort& target) {
  if (entry == "*") return true;
  const Halves range = Cut(entry, "/");
  if (const std::string network = bitsOf(range.before); !network.empty()) {
    const std::string address = bitsOf(target.host);
    const auto length = range.found ? ParseInt<size_t>(range.after) : network.size();
    return length && address.size() == network.size() && address.starts_with(network.substr(0, *length));
  }
  // Only the target's own port is cut off; an entry with another port keeps it and matches no
  // host. "*.corp.test" becomes ".corp.test", which covers subdomains but not corp.test itself.
  const std::string_view name = TrimPrefix(Trim(TrimSuffix(entry, ":" + target.port), "[]"), "*");
  if (name.starts_with('.')) return target.host.ends_with(name);
  return !name.empty() && (target.host == name || target.host.ends_with(fmt::format(".{}", name)));
}

}  // namespace

std::optional<Url> ProxyFor(const Env& env, const Url& url) {
  if (IsLoopbackHost(url.host)) return std::nullopt;
  const std::string_view name = url.scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY";
  const std::string text = variable(env, name);
  if (text.empty()) return std::nullopt;

  const HostPort target = SplitHostPort(ToLower(url.Address()));
  const std::string exemptions = ToLower(variable(env, "NO_PROXY"));
  for (const std::string_view entry : Split(exemptions, ",")) {
    if (exempts(Trim(entry), target)) return std::nullopt;
  }
  auto proxy = Url::TryParse(Contains(text, "://") ? text : "http://" + text);
  // The value is not quoted, as it may hold a password.
  if (!proxy || proxy->scheme != "http" || proxy->host.empty()) throw Error("{} is not an http:// address", name);
  return proxy;
}

}  // namespace orvane::http
