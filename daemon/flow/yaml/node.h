// A YAML document as a tree that keeps what its author wrote: key order, styles, anchors and comments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/text.h"

namespace orvane::flow::yaml {

inline constexpr int kMaxDepth = 200;
inline constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

enum class Kind { kScalar, kSequence, kMapping, kAlias };
enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded, kBlock, kFlow };

struct Node {
  // A scalar that reads back as that text: a literal block when it has a line break, quoted when it looks typed.
  static Node Text(std::string_view text, Style style = Style::kPlain);
  static Node Number(uint64_t number) { return {.text = std::to_string(number)}; }
  static Node Sequence(Style style) { return {.kind = Kind::kSequence, .style = style}; }
  static Node Mapping(Style style) { return {.kind = Kind::kMapping, .style = style}; }

  bool is_collection() const { return kind == Kind::kSequence || kind == Kind::kMapping; }
  bool is_block_collection() const { return style == Style::kBlock && !children.empty(); }

  // For mappings. A node of another kind has no keys, and throws when one is set. A snake_case key also finds its
  // lowerCamelCase spelling.
  Node* Find(std::string_view key);
  Node& Set(std::string_view key, Node value);  // in place, or at the end; returns the value
  void Remove(std::string_view key);

  // Set, but a scalar that is already there keeps its comments and its quotes.
  void SetText(std::string_view key, std::string_view value);

  Kind kind = Kind::kScalar;
  Style style = Style::kPlain;
  std::string text;  // a scalar's value, or the anchor that an alias names
  std::string tag, anchor;
  std::vector<Node> children;  // of a mapping: keys and values in turn

  // Each with its "#": on the lines above, at the end of the line, and after a collection's last entry.
  Strings head_comments;
  std::string line_comment;
  Strings foot_comments;
};

// The first document of `text`; a null scalar when there is none. Throws "line N: ...".
Node Parse(std::string_view text);

// At an indentation of 2. A scalar whose style cannot hold its text is quoted instead.
std::string Emit(const Node& root);

// Whether the core schema reads the node as a string.
bool IsText(const Node& node);

// The plain data: scalars typed, aliases and merge keys resolved. Throws for a repeated key, for what JSON cannot hold
// and for aliases that expand beyond reason.
json::Value ToJson(const Node& root);

}  // namespace orvane::flow::yaml
