/*
 * Splits URLs into their written pieces, puts them together again, and converts queries and
 * percent-escapes. Url::Parse cuts from the outside in: fragment, query, scheme, authority, and
 * what remains is the path. The pieces stay escaped, so ToString and Target can join them without
 * escaping again; Query, in contrast, holds decoded text and escapes it in Encode. Errors of the
 * inner steps pass through Parse, which adds the URL's text to them.
 */
#include "base/url.h"

#include "base/error.h"
#include "base/net.h"
#include "base/path.h"
#include "base/text.h"

namespace orvane {
namespace {

bool isScheme(std::string_view text) {
  const auto allowed = [](char c) { return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; };
  return !text.empty() && IsAsciiLetter(text[0]) && std::ranges::all_of(text, allowed);
}

void parseAuthority(std::string_view authority, Url& url) {
  // The last '@' counts, so user info may itself contain one.
  if (const size_t at = authority.rfind('@'); at != authority.npos) {
    url.user_info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  const bool bracketed = authority.starts_with('[');
  // "[::1]:8080" gives the host "::1" and, once the colon is trimmed, the port "8080". Without
  // brackets the first colon ends the host, so a bare "::1" fails the port check below.
  const auto [host, after, ended] = bracketed ? Cut(authority.substr(1), "]") : Cut(authority, ":");
  if (bracketed && (!ended || !(after.empty() || after.starts_with(':')))) throw Error("missing ']' in host");
  url.host = host;
  url.port = bracketed ? TrimPrefix(after, ":") : after;
  // An empty port passes, as in "host:". The range of the number is not checked.
  if (!std::ranges::all_of(url.port, IsAsciiDigit)) throw Error("invalid port {} after host", Quote(":" + url.port));
  if (const size_t bad = host.find_first_of(" \\^`{|}[]"); bad != host.npos) {
    throw Error("invalid character {} in host name", Quote(host.substr(bad, 1)));
  }
}

}  // namespace

std::string PathEscape(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    const bool plain = IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    // Works byte by byte, so "é" becomes "%C3%A9". The cast keeps bytes from 0x80 up from being
    // formatted as negative numbers. A '/' is escaped too, so pass one path element, not a whole
    // path.
    escaped += plain ? std::string(1, c) : fmt::format("%{:02X}", static_cast<uint8_t>(c));
  }
  return escaped;
}

// A '+' in the text has already become "%2B" here, so each "+" in the result stands for a blank.
std::string QueryEscape(std::string_view text) { return ReplaceAll(PathEscape(text), "%20", "+"); }

std::optional<std::string> PathUnescape(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t escape; (escape = text.find('%')) != text.npos; text.remove_prefix(escape + 3)) {
    plain.append(text.substr(0, escape));
    const std::string_view digits = text.substr(escape + 1, 2);
    const auto byte = ParseInt<uint8_t>(digits, 16);
    // Both digits must be there, or remove_prefix would run past the end; the sign is ruled out so
    // that "%+5" does not count as a number. Decoded bytes are not scanned again: "%2541" gives
    // "%41".
    if (!byte || digits.size() < 2 || digits[0] == '+') return std::nullopt;
    plain += static_cast<char>(*byte);
  }
  return plain.append(text);
}

// The plus signs go first, so that a "%2B" still decodes to '+'.
std::optional<std::string> QueryUnescape(std::string_view text) { return PathUnescape(ReplaceAll(text, "+", " ")); }

Query Query::Parse(std::string_view text) {
  Query query;
  for (const std::string_view pair : Split(text, "&")) {
    const Halves halves = Cut(pair, "=");
    const auto name = QueryUnescape(halves.before), value = QueryUnescape(halves.after);
    if (!pair.empty() && name && value) query.pairs.emplace_back(*name, *value);
  }
  return query;
}

std::string Query::Get(std::string_view name) const {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return "";
}

std::string Query::Encode() const {
  auto sorted = pairs;
  // The sort is stable, so values of one name keep their order: b=1, a=2, a=1 gives "a=2&a=1&b=1".
  std::ranges::stable_sort(sorted, {}, [](const auto& pair) { return pair.first; });
  Strings encoded;
  for (const auto& [name, value] : sorted) encoded.push_back(QueryEscape(name) + "=" + QueryEscape(value));
  return Join(encoded, "&");
}

Url Url::Parse(std::string_view text) try {
  if (std::ranges::any_of(text, [](uint8_t c) { return c < 0x20 || c == 0x7F; })) {
    throw Error("invalid control character in URL");
  }
  if (text.starts_with(':')) throw Error("missing protocol scheme");
  // The fragment goes first because it may contain a '?': "a#b?c" has the fragment "b?c" and no
  // query.
  const Halves at_fragment = Cut(text, "#"), at_query = Cut(at_fragment.before, "?");
  Url url{.query = std::string(at_query.after), .fragment = std::string(at_fragment.after)};
  std::string_view rest = at_query.before;
  // A colon after something that is no scheme stays in the path, as in "./a:b".
  if (const auto [scheme, after, found] = Cut(rest, ":"); found && isScheme(scheme)) {
    url.scheme = ToLower(scheme);
    rest = after;
  }
  if (rest.starts_with("//")) {
    const std::string_view authority = Cut(rest.substr(2), "/").before;
    parseAuthority(authority, url);
    rest.remove_prefix(2 + authority.size());
  }
  // A check alone: the decoded text is dropped and the path is stored as written. Escapes in the
  // query and the fragment are not checked.
  if (!PathUnescape(rest)) throw Error("invalid URL escape");
  url.path = rest;
  return url;
} catch (const Error& error) {
  throw error.Wrap("parse {}", Quote(text));
}

std::optional<Url> Url::TryParse(std::string_view text) try { return Parse(text); } catch (const Error&) {
  return std::nullopt;
}

// Without a port the join leaves a colon at the end, which is trimmed.
std::string Url::Authority() const { return std::string(TrimSuffix(JoinHostPort(host, port), ":")); }

std::string Url::Address() const { return JoinHostPort(host, FirstNonEmpty({port, scheme == "https" ? "443" : "80"})); }

std::string Url::Target() const { return FirstNonEmpty({path, "/"}) + (query.empty() ? "" : "?" + query); }

std::string Url::ToString() const {
  std::string text = scheme.empty() ? "" : scheme + ":";
  if (!host.empty() || (!scheme.empty() && path.starts_with('/'))) {
    text += "//" + (user_info.empty() ? "" : user_info + "@") + Authority();
  }
  return text + path + (query.empty() ? "" : "?" + query) + (fragment.empty() ? "" : "#" + fragment);
}

Url Url::Resolve(std::string_view reference) const {
  Url target = Parse(reference);
  // The more the reference brings, the less it inherits: with a scheme nothing, with a host the
  // scheme alone. The fragment is not inherited in any case.
  if (!target.scheme.empty()) return target;
  target.scheme = scheme;
  if (!target.host.empty()) return target;
  std::tie(target.user_info, target.host, target.port) = std::tie(user_info, host, port);
  if (target.path.empty()) {
    target.path = path;
    // The old query survives only if the path was empty too: "#f" keeps it, "?x=1" replaces it.
    if (target.query.empty()) target.query = query;
  } else if (!target.path.starts_with('/')) {
    // From /a/b, "../c" leads to /a/../c and so to /c. The added "/" gives a base without a path a
    // directory to start from.
    target.path = (DirName("/" + path) / target.path).lexically_normal();
  }
  return target;
}

}  // namespace orvane
