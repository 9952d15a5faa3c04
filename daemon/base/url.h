// URLs, queries and percent-encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

// Everything but letters, digits and "-_.~" is escaped; a blank becomes "%20" in a path element and "+" in a query.
std::string PathEscape(std::string_view text);
std::string QueryEscape(std::string_view text);

// Nothing when an escape is malformed.
std::optional<std::string> PathUnescape(std::string_view text);
std::optional<std::string> QueryUnescape(std::string_view text);

// The decoded pairs of a query or a form, in their order.
struct Query {
  // Malformed pairs are left out.
  static Query Parse(std::string_view text);

  // The first value; "" when there is none.
  std::string Get(std::string_view name) const;

  // Sorted by name.
  std::string Encode() const;

  std::vector<std::pair<std::string, std::string>> pairs;
};

// The pieces are kept as written, escapes included.
struct Url {
  // Absolute or relative. Throws `parse "<text>": <reason>`.
  static Url Parse(std::string_view text);
  static std::optional<Url> TryParse(std::string_view text);

  std::string Authority() const;  // the host, and the port when one was written
  std::string Address() const;    // host and port to dial, the scheme's port by default
  std::string Target() const;     // the path (at least "/") and the query
  std::string ToString() const;

  // Where `reference`, such as a Location header, leads from here.
  Url Resolve(std::string_view reference) const;

  std::string scheme;  // in lower case
  std::string user_info;
  std::string host;  // without brackets
  std::string port, path, query, fragment;
};

}  // namespace orvane
