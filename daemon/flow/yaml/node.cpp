/*
 * Edits a mapping by key, with keys and values alternating in one list, so that the key stands
 * just before the value a lookup returns. Writing and removing use that lookup too, so
 * "default_value" replaces an entry spelled "defaultValue" instead of adding a second.
 */
#include "flow/yaml/node.h"

#include "base/error.h"

namespace orvane::flow::yaml {
namespace {

std::string lowerCamel(std::string_view key) {
  std::string name;
  for (const std::string_view word : Split(key, "_")) {
    name += name.empty() || word.empty() ? std::string(word) : ToUpper(word.substr(0, 1)).append(word.substr(1));
  }
  return name;
}

}  // namespace

Node Node::Text(std::string_view text, Style style) {
  Node node{.style = Contains(text, "\n") ? Style::kLiteral : style, .text = RepairUtf8(text)};
  if (!IsText(node)) node.style = Style::kSingleQuoted;
  return node;
}

Node* Node::Find(std::string_view key) {
  if (kind != Kind::kMapping) return nullptr;
  const std::string camel = lowerCamel(key);
  for (size_t i = 0; i < children.size(); i += 2) {
    if (children[i].kind == Kind::kScalar && IsOneOf(children[i].text, {key, camel})) return &children[i + 1];
  }
  return nullptr;
}

Node& Node::Set(std::string_view key, Node value) {
  if (kind != Kind::kMapping) throw Error("spec: no mapping to hold {}", Quote(key));
  if (Node* old = Find(key)) return *old = std::move(value);
  children.push_back(Text(key));
  // The reference points into the vector, so adding or removing entries can invalidate it.
  return children.emplace_back(std::move(value));
}

void Node::Remove(std::string_view key) {
  if (const Node* value = Find(key)) {
    const auto position = children.begin() + (value - children.data());
    children.erase(position - 1, position + 1);
  }
}

void Node::SetText(std::string_view key, std::string_view value) {
  Node* old = Find(key);
  if (!old || old->kind != Kind::kScalar) {
    Set(key, Text(value));
    return;
  }
  const bool quoted = old->style == Style::kSingleQuoted || old->style == Style::kDoubleQuoted;
  Node fresh = Text(value, quoted ? old->style : Style::kPlain);
  old->text = std::move(fresh.text);
  // Text may have changed the style: a plain "5" comes back single-quoted, and a text with a line
  // break becomes a literal block.
  old->style = fresh.style;
  // The old tag would otherwise give its type to the new text.
  old->tag.clear();
}

}  // namespace orvane::flow::yaml
