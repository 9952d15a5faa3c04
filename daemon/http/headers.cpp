#include "http/headers.h"

#include <algorithm>

#include "base/error.h"
#include "base/text.h"

namespace orvane::http {
namespace {

auto named(std::string_view name) {
  return
      [name](const Headers::Field& field) { return field.name.size() == name.size() && EqualFold(field.name, name); };
}

}  // namespace

bool IsToken(std::string_view text) {
  const auto allowed = [](char c) { return IsAsciiAlnum(c) || Contains("!#$%&'*+-.^_`|~", {&c, 1}); };
  return !text.empty() && std::ranges::all_of(text, allowed);
}

bool Headers::Has(std::string_view name) const { return std::ranges::any_of(fields_, named(name)); }

std::string_view Headers::Get(std::string_view name) const {
  const auto field = std::ranges::find_if(fields_, named(name));
  return field == fields_.end() ? std::string_view() : field->value;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Field& field : fields_) {
    if (named(name)(field)) values.push_back(field.value);
  }
  return values;
}

bool Headers::HasToken(std::string_view name, std::string_view token) const {
  return std::ranges::any_of(tokens(name), [&](const std::string& held) { return EqualFold(held, token); });
}

std::optional<uint64_t> Headers::ContentLength() const {
  const std::string_view length = Get("Content-Length");
  return length.empty() ? std::nullopt : ParseInt<uint64_t>(length);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::Set(std::string_view name, std::string_view value) {
  Field field{std::string(name), std::string(value)};
  Remove(field.name);
  fields_.push_back(std::move(field));
}

void Headers::Remove(std::string_view name) { std::erase_if(fields_, named(name)); }

void Headers::RemoveHopByHop() {
  for (const std::string& name : tokens("Connection")) Remove(name);
  for (const char* name : {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection",
                           "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    Remove(name);
  }
}

void Headers::Validate() const {
  for (const auto& [name, value] : fields_) {
    if (!IsToken(name)) throw Error("invalid header field name {}", Quote(name));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos) {
      throw Error("invalid header field value for {}", Quote(name));
    }
  }
}

std::vector<std::string> Headers::tokens(std::string_view name) const {
  std::vector<std::string> tokens;
  for (const std::string_view list : Values(name)) {
    for (const std::string_view token : Split(list, ",")) tokens.emplace_back(Trim(token));
  }
  return tokens;
}

}  // namespace orvane::http
