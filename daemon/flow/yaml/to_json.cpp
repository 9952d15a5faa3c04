// Types scalars by the YAML 1.2 core schema, and resolves aliases.
#include <map>
#include <set>

#include "base/collections.h"
#include "base/error.h"
#include "base/regex.h"
#include "flow/yaml/node.h"

namespace orvane::flow::yaml {
namespace {

// What aliases may add to a document. Each node counts as kNodeBytes beside its text.
constexpr size_t kMaxExpansionBytes = 8 << 20, kNodeBytes = 32;

bool isNull(std::string_view text) { return IsOneOf(text, {"", "~", "null", "Null", "NULL"}); }
bool isBool(std::string_view text) { return IsOneOf(text, {"true", "True", "TRUE", "false", "False", "FALSE"}); }

bool isNumber(std::string_view text) {
  static const Regex number(
      R"(^([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|0o[0-7]+|0x[0-9a-fA-F]+|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))$)");
  return !IsAsciiLetter(text[0]) && number.Matches(text);
}

json::Value numberOf(std::string_view text) {
  const int base = text.starts_with("0x") ? 16 : text.starts_with("0o") ? 8 : 10;
  if (const auto whole = ParseInt<uint64_t>(base == 10 ? text : text.substr(2), base)) return *whole;
  if (const auto whole = ParseInt(text)) return *whole;
  if (const auto real = ParseDouble(text)) return *real;
  throw Error("unsupported value: {}", text);
}

json::Value scalarOf(const Node& node) {
  if (IsText(node)) return node.text;
  if (isNull(node.text)) return nullptr;
  if (isBool(node.text)) return EqualFold(node.text, "true");
  return numberOf(node.text);
}

class Converter {
 public:
  json::Value Convert(const Node& node, int depth) {
    json::Value value;
    if (node.kind == Kind::kAlias) {
      const json::Value* anchored = Find(anchors_, node.text);
      if (!anchored) throw Error("unknown anchor '{}' referenced", node.text);
      charge(*anchored, depth);
      value = *anchored;
    } else if (node.kind == Kind::kMapping) {
      value = members(node, depth + 1);
    } else if (node.kind == Kind::kSequence) {
      json::Array& items = value.MutableArray();
      for (const Node& item : node.children) items.push_back(Convert(item, depth + 1));
    } else {
      value = scalarOf(node);
    }
    if (!node.anchor.empty()) {
      charge(value, depth);
      anchors_[node.anchor] = value;
    }
    return value;
  }

 private:
  json::Object members(const Node& mapping, int depth) {
    json::Object object;
    json::Array merged;
    std::set<std::string> keys;
    for (size_t i = 0; i < mapping.children.size(); i += 2) {
      const json::Value key = Convert(mapping.children[i], depth);
      if (!key.is_string()) throw Error("a mapping key is not text: quote it");
      if (!keys.insert(key.AsString()).second) throw Error("mapping key {} already defined", Quote(key.AsString()));
      json::Value value = Convert(mapping.children[i + 1], depth);
      if (key.AsString() == "<<" && mapping.children[i].style == Style::kPlain) {
        merged = value.is_array() ? value.AsArray() : json::Array(1, value);
      } else {
        object.emplace_back(key.AsString(), std::move(value));
      }
    }
    for (const json::Value& source : merged) {
      if (!source.is_object()) throw Error("a merge key takes a mapping or a list of mappings");
      for (const auto& member : source.AsObject()) {
        if (keys.insert(member.first).second) object.push_back(member);
      }
    }
    return object;
  }

  void charge(const json::Value& value, size_t depth) {
    expanded_bytes_ += kNodeBytes + value.AsString().size();
    if (expanded_bytes_ > kMaxExpansionBytes || depth > kMaxDepth) throw Error("document contains excessive aliasing");
    for (const json::Value& item : value.AsArray()) charge(item, depth + 1);
    for (const auto& [key, member] : value.AsObject()) {
      expanded_bytes_ += key.size();
      charge(member, depth + 1);
    }
  }

  std::map<std::string, json::Value> anchors_;
  size_t expanded_bytes_ = 0;
};

}  // namespace

bool IsText(const Node& node) {
  if (node.kind != Kind::kScalar) return false;
  const bool typed = node.tag.empty() ? node.style == Style::kPlain
                                      : IsOneOf(TrimPrefix(node.tag, kCoreTagPrefix), {"null", "bool", "int", "float"});
  return !typed || !(isNull(node.text) || isBool(node.text) || isNumber(node.text));
}

json::Value ToJson(const Node& root) { return Converter().Convert(root, 0); }

}  // namespace orvane::flow::yaml
