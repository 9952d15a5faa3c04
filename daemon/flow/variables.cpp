/*
 * Keeps a run's variables as shared slots of text and resolves dotted paths against them. The
 * first part of a path picks the slot and the other parts walk down its parsed JSON; rendering
 * does this for each placeholder it meets. A slot makes and parses its value on first use and
 * keeps the result for all scopes that share it. Its bytes count against one counter common to a
 * scope and its copies, and come off when the last holder lets the slot go.
 */
#include "flow/variables.h"

#include <cmath>

#include "base/collections.h"
#include "base/json.h"
#include "base/regex.h"

namespace orvane::flow {
namespace {

// "a.b[2]" gives "a", "b" and "[2]". Nothing when a bracket is left open.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view piece : Split(path, ".")) {
    // Each round cuts off the part just added: "b[2]" adds "b", then "[2]". A name ends before the
    // next bracket, so a part has at least one character and the loop ends. An empty piece adds
    // nothing.
    for (; !piece.empty(); piece.remove_prefix(parts.back().size())) {
      const bool index = piece[0] == '[';
      const size_t end = piece.find(index ? ']' : '[');
      if (index && end == piece.npos) return {};
      parts.push_back(piece.substr(0, index ? end + 1 : end));
    }
  }
  return parts;
}

const json::Value* descend(const json::Value& value, std::string_view part) {
  if (!value.is_array()) return value.Find(part);
  // Only a bracketed part can index an array: in a list of two, "[1]" gives the second element,
  // while "[2]" and "b" give null. The pointer leads into `value` and lives no longer than it.
  const auto index = part.starts_with('[') ? ParseInt<size_t>(Trim(part, "[]")) : std::nullopt;
  return index && *index < value.AsArray().size() ? &value[*index] : nullptr;
}

// False when one is too large for a double.
bool roundNumbers(json::Value& value) {
  if (value.is_array()) return std::ranges::all_of(value.MutableArray(), roundNumbers);
  if (value.is_object())
    return std::ranges::all_of(value.MutableObject(), roundNumbers, &json::Object::value_type::second);
  if (!value.is_number()) return true;
  // Going through the encoded text rounds large integers too: 12345678901234567890 becomes the
  // nearest double.
  const std::optional<double> number = ParseDouble(json::Encode(value));
  if (number) value = *number;
  return number.has_value();
}

}  // namespace

void Scope::Charge::Add(size_t bytes) {
  if (!held_) return;
  // Compared by subtraction, so the sum cannot overflow: with 200 MB held, 60 MB more is over the
  // 56 MB left. It throws before either count changes, so the destructor gives back just what was
  // added.
  if (bytes > kMaxHeldBytes - *held_) {
    throw Error("limit: the run's variables hold over {} MB at once", kMaxHeldBytes >> 20);
  }
  *held_ += bytes;
  bytes_ += bytes;
}

class Scope::Slot {
 public:
  Slot(std::string text, std::function<std::string()> make, Charge charge)
      : text_(std::move(text)), make_(std::move(make)), charge_(std::move(charge)) {
    charge_.Add(text_.size());
  }

  // What the charge refuses is left to be made or parsed again: a step that it fails may be let fail.
  const std::string& Text() {
    if (make_) {
      std::string made = make_();
      charge_.Add(made.size());
      make_ = nullptr;
      text_ = std::move(made);
    }
    return text_;
  }

  const json::Value* Json() {
    if (!parsed_) {
      // The charge comes before the parse, so an oversized value is refused before it is built.
      // `parsed_` is separate from `json_` so that a text that is not JSON is parsed only once as
      // well.
      charge_.Add(ParsedBytes(Text()));
      parsed_ = true;
      json_ = ParseJson(Text());
    }
    return json_ ? &*json_ : nullptr;
  }

 private:
  std::string text_;
  std::function<std::string()> make_;
  bool parsed_ = false;
  std::optional<json::Value> json_;
  Charge charge_;
};

Scope::Scope(const Variables& variables) {
  for (const auto& [name, text] : variables) Set(name, text);
}

std::optional<std::string> Scope::Lookup(std::string_view path) const {
  const std::vector<std::string_view> parts = splitPath(path);
  const std::shared_ptr<Slot>* slot = parts.empty() ? nullptr : Find(slots_, parts[0]);
  if (!slot) return std::nullopt;
  // A plain name returns the text untouched, without parsing; only a longer path needs it to be
  // JSON.
  if (parts.size() == 1) return (*slot)->Text();
  const json::Value* value = (*slot)->Json();
  for (size_t i = 1; value && i < parts.size(); ++i) value = descend(*value, parts[i]);
  return value ? std::optional(JsonText(*value)) : std::nullopt;
}

std::string Scope::Render(std::string_view text) const {
  std::string rendered;
  for (size_t braces; (braces = text.find("{{")) != text.npos;) {
    const std::optional<Placeholder> placeholder = LeadingPlaceholder(text.substr(braces));
    const std::optional<std::string> value = placeholder ? Lookup(placeholder->path) : std::nullopt;
    // When nothing is found, one brace is copied and the search resumes at the next: "{{{x}}}"
    // gives "{", the value of x, then "}". Inserted values are not searched again.
    rendered.append(text.substr(0, braces)).append(value ? std::string_view(*value) : "{");
    text.remove_prefix(braces + (value ? placeholder->size : 1));
    CheckRenderedSize(rendered);
  }
  return rendered.append(text);
}

const std::string* Scope::Get(std::string_view name) const {
  const std::shared_ptr<Slot>* slot = Find(slots_, name);
  // The pointer leads into the slot, so setting or erasing the name can end it.
  return slot ? &(*slot)->Text() : nullptr;
}

void Scope::Set(const std::string& name, std::string text) {
  // The new slot is charged while the old one still counts, so replacing 150 MB with another 150
  // MB throws. The map then keeps the old value.
  if (!name.empty()) slots_[name] = std::make_shared<Slot>(std::move(text), nullptr, Charged());
}

void Scope::SetLazily(const std::string& name, std::function<std::string()> make) {
  if (!name.empty()) slots_[name] = std::make_shared<Slot>("", std::move(make), Charged());
}

void Scope::Merge(const Scope& base, const Scope& changed) {
  for (const auto& [name, slot] : changed.slots_) {
    const std::shared_ptr<Slot> old = ValueOr(base.slots_, name);
    // Slots still shared with `base` are skipped by pointer, so their lazy values are not made.
    // Names missing from `changed` are not erased here.
    if (slot != old && slot->Text() != (old ? std::string_view(old->Text()) : "")) slots_[name] = slot;
  }
}

Variables Scope::ToVariables() const {
  Variables variables;
  for (const auto& [name, slot] : slots_) variables[name] = slot->Text();
  return variables;
}

std::optional<json::Value> ParseJson(std::string_view text) {
  std::optional<json::Value> value = json::TryDecode(text);
  if (!value || !roundNumbers(*value)) return std::nullopt;
  value->SortKeys();
  return value;
}

size_t ParsedBytes(std::string_view text) {
  size_t values = 1, keys = 0;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (quoted) {
      if (text[i] == '\\') {
        ++i;
      } else {
        quoted = text[i] != '"';
      }
    } else {
      quoted = text[i] == '"';
      // An opening bracket or a comma announces one more value: "[1,2]" counts 3, the list and its
      // two numbers. "[]" counts one too many. Quoted text is skipped, as its punctuation builds
      // nothing.
      values += text[i] == ',' || text[i] == '[' || text[i] == '{';
      keys += text[i] == ':';
    }
  }
  return text.size() + values * sizeof(json::Value) + keys * sizeof(std::string);
}

std::string JsonText(const json::Value& value) {
  return value.is_string() || value.is_null() ? value.AsString() : json::Encode(value);
}

std::optional<Placeholder> LeadingPlaceholder(std::string_view text) {
  if (!text.starts_with("{{")) return std::nullopt;
  static const Regex pattern(R"(^\{\{\s*([a-zA-Z_][a-zA-Z0-9_]*(?:\.[a-zA-Z_][a-zA-Z0-9_]*|\[\d+\])*)\s*\}\})");
  const std::optional<Regex::Match> match = pattern.Find(text);
  return match ? std::optional(Placeholder{(*match)[1], (*match)[0].size()}) : std::nullopt;
}

void CheckRenderedSize(std::string_view rendered) {
  if (rendered.size() > kMaxRenderedBytes) throw Error("limit: a rendered text is over {} MB", kMaxRenderedBytes >> 20);
}

std::optional<double> ParseNumber(std::string_view text) {
  static const Regex hexadecimal(R"(^[-+]?0x([0-9a-f]+\.?[0-9a-f]*|\.[0-9a-f]+)p[-+]?\d+$)", Regex::Case::kInsensitive);
  text = Trim(text);
  if (const auto decimal = ParseDouble(text)) return Contains(text, "(") ? std::nullopt : decimal;  // not "nan(1)"
  // The exponent is required: "0x1p4" is 16, but "0x10" is no number.
  if (!hexadecimal.Matches(text)) return std::nullopt;
  const double value = std::strtod(std::string(text).c_str(), nullptr);
  // "0x1p2000" overflows to infinity and is refused, although a written "Inf" is accepted above.
  return std::isfinite(value) ? std::optional(value) : std::nullopt;
}

}  // namespace orvane::flow
