// The variables of a run, the paths that reach into them ("review.issues[0].title") and "{{path}}" templates.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace orvane::flow {

using Variables = std::map<std::string, std::string>;

// The variable's own text, or the JsonText of the place in it that the path names.
std::optional<std::string> Lookup(std::string_view path, const Variables& variables);

// A string as its bare text, null as "", anything else as compact JSON with sorted keys.
std::string JsonText(json::Value value);

struct Placeholder {
  std::string_view path;
  size_t size;  // with its braces
};

// The placeholder with which `text` begins.
std::optional<Placeholder> LeadingPlaceholder(std::string_view text);

// A placeholder that names nothing stays as written. Nothing is quoted: for commands there is RenderShell.
std::string Render(std::string_view text, const Variables& variables);

// A decimal number, a hexadecimal one with a "p" exponent, Inf or NaN; white space around it is ignored.
std::optional<double> ParseNumber(std::string_view text);

}  // namespace orvane::flow
