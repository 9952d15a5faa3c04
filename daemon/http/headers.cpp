/*
 * Keeps a message's fields in the order they were added and finds them by a scan that ignores
 * ASCII case. Add allows duplicates, while Set drops those of the same name and appends one.
 * Neither checks what it stores, so bad names and values are found only by Validate or
 * ValidateField. Get and Values return views into the stored strings, which a later change to the
 * headers may leave dangling.
 */
#include "http/headers.h"

#include <algorithm>
#include <array>

#include "base/error.h"
#include "base/text.h"

namespace orvane::http {
namespace {

constexpr size_t kUsualFields = 8;

auto named(std::string_view name) {
  return [name](const Headers::Field& field) { return EqualFoldAscii(field.name, name); };
}

// Every message's fields are checked on their way out, so a table answers for each byte.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> allowed{};
  for (int c = 0; c < 256; ++c) allowed[c] = IsAsciiAlnum(static_cast<char>(c));
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) allowed[static_cast<unsigned char>(c)] = true;
  return allowed;
}();

}  // namespace

bool IsToken(std::string_view text) {
  // Taking the byte as unsigned keeps 0x80 and above at indexes 128 to 255; a signed char would
  // index below the table.
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return kTokenBytes[c]; });
}

bool Headers::Has(std::string_view name) const { return std::ranges::any_of(fields_, named(name)); }

std::string_view Headers::Get(std::string_view name) const {
  const auto field = std::ranges::find_if(fields_, named(name));
  // A missing field and an empty one look the same here; Has tells them apart.
  return field == fields_.end() ? std::string_view() : field->value;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Field& field : fields_) {
    if (named(name)(field)) values.push_back(field.value);
  }
  return values;
}

// Looks through repeated fields too: "keep-alive, Upgrade" yields "keep-alive", then " Upgrade",
// which matches once trimmed.
bool Headers::HasToken(std::string_view name, std::string_view token) const {
  for (const Field& field : fields_) {
    if (!named(name)(field)) continue;
    for (std::string_view rest = field.value; !rest.empty();) {
      const auto [held, after, _] = Cut(rest, ",");
      if (EqualFoldAscii(Trim(held), token)) return true;
      rest = after;
    }
  }
  return false;
}

std::optional<uint64_t> Headers::ContentLength() const {
  const std::string_view length = Get("Content-Length");
  // Reads the first such field only; a missing or empty one gives none.
  return length.empty() ? std::nullopt : ParseInt<uint64_t>(length);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Room for a message's usual few fields at once rather than moving them as they grow.
  if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
  fields_.push_back({std::string(name), std::string(value)});
}

// `value` must not be a view into these headers, since Remove destroys or moves strings before Add
// copies it.
void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void Headers::Remove(std::string_view name) { std::erase_if(fields_, named(name)); }

void Headers::RemoveHopByHop() {
  // Runs before Connection itself is removed below, as its value names further fields to drop:
  // "close, X-Trace" takes X-Trace along. The names are copies because each Remove changes the
  // fields they were read from.
  for (const std::string& name : tokens("Connection")) Remove(name);
  for (const char* name : {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection",
                           "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    Remove(name);
  }
}

void Headers::Validate() const {
  for (const auto& [name, value] : fields_) ValidateField(name, value);
}

void Headers::ValidateField(std::string_view name, std::string_view value) {
  // A CR or LF inside a value would end its line early and let the rest pass for another field.
  const auto breaks_line = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (!IsToken(name)) throw Error("invalid header field name {}", Quote(name));
  if (std::ranges::any_of(value, breaks_line)) throw Error("invalid header field value for {}", Quote(name));
}

std::vector<std::string> Headers::tokens(std::string_view name) const {
  std::vector<std::string> tokens;
  for (const std::string_view list : Values(name)) {
    for (const std::string_view token : Split(list, ",")) tokens.emplace_back(Trim(token));
  }
  return tokens;
}

}  // namespace orvane::http
