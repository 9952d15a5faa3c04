// libyaml reports no comments, so they are read from the gaps between its events.
#include <yaml.h>

#include "base/error.h"
#include "flow/yaml/node.h"

namespace orvane::flow::yaml {
namespace {

std::string orEmpty(const yaml_char_t* text) { return text ? reinterpret_cast<const char*>(text) : ""; }

Style styleOf(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return Style::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return Style::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return Style::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE:
      return Style::kFolded;
    default:
      return Style::kPlain;
  }
}

bool isLineBreak(char32_t rune) {
  return std::u32string_view(U"\n\r\u0085\u2028\u2029").find(rune) != std::string::npos;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : runes_(ToRunes(text)) {
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const yaml_char_t*>(text.empty() ? "" : text.data()),
                                 text.size());
  }
  Parser(const Parser&) = delete;
  ~Parser() {
    yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }

  Node Document() {
    advance();
    advance();
    if (event_.type == YAML_STREAM_END_EVENT) return {};
    advance();
    Node root = node(Place{.own_line = true});
    takeComments(root.foot_comments, 0);
    return root;
  }

 private:
  struct Comment {
    std::string text;
    size_t column;
  };

  struct Place {
    int depth = 0;
    size_t parent_column = 0;
    bool own_line = false;  // the root, or an item of a sequence
  };

  // Moves to the next event. `before` is the node that the current one ends: it gets a comment on the same line.
  void advance(Node* before = nullptr) {
    const yaml_mark_t from = event_.end_mark;
    yaml_event_delete(&event_);
    if (!yaml_parser_parse(&parser_, &event_)) {
      throw Error("line {}: {}", parser_.problem_mark.line + 1, parser_.problem ? parser_.problem : "out of memory");
    }
    size_t column = from.column;
    for (size_t at = std::max(from.index, scanned_); at < std::min(event_.start_mark.index, runes_.size()); ++at) {
      if (runes_[at] == '#') {
        const size_t end = lineEnd(at);
        before ? void(before->line_comment = textOf(at, end)) : pending_.push_back({textOf(at, end), column});
        at = end;
      }
      if (at < runes_.size() && isLineBreak(runes_[at])) {
        column = 0;
        before = nullptr;
      } else {
        ++column;
      }
    }
    scanned_ = std::max(scanned_, event_.end_mark.index);
  }

  size_t lineEnd(size_t at) const {
    return std::find_if(runes_.begin() + at, runes_.end(), isLineBreak) - runes_.begin();
  }

  std::string textOf(size_t begin, size_t end) const {
    return Trimmed(FromRunes(std::u32string_view(runes_).substr(begin, end - begin)));
  }

  // The waiting comments, up to the first that stands left of `min_column`.
  void takeComments(Strings& into, size_t min_column) {
    auto comment = pending_.begin();
    for (; comment != pending_.end() && comment->column >= min_column; ++comment) into.push_back(comment->text);
    pending_.erase(pending_.begin(), comment);
  }

  Node node(const Place& place) {
    if (place.depth > kMaxDepth) throw Error("line {}: nested too deeply", event_.start_mark.line + 1);
    Node node = describeEvent();
    // What stands above a block under a key belongs to the block's first entry.
    if (node.style != Style::kBlock || place.own_line) takeComments(node.head_comments, 0);
    if (node.is_collection()) {
      readEntries(node, place);
    } else if (node.style == Style::kLiteral || node.style == Style::kFolded) {
      const size_t begin = std::min(event_.start_mark.index, runes_.size()), end = lineEnd(begin);
      if (const size_t hash = runes_.find('#', begin); hash < end) node.line_comment = textOf(hash, end);
      advance();
    } else {
      advance(&node);
    }
    return node;
  }

  void readEntries(Node& collection, const Place& place) {
    const size_t column = event_.start_mark.column;
    const Place inside{place.depth + 1, column, collection.kind == Kind::kSequence};
    advance();
    while (event_.type != YAML_SEQUENCE_END_EVENT && event_.type != YAML_MAPPING_END_EVENT) {
      collection.children.push_back(node(inside));
    }
    const bool flow = collection.style == Style::kFlow;
    if (flow || column > place.parent_column) takeComments(collection.foot_comments, flow ? 0 : column);
    advance(flow ? &collection : nullptr);
  }

  Node describeEvent() const {
    const auto collection = [](Kind kind, const auto& start, bool flow) {
      return Node{kind, flow ? Style::kFlow : Style::kBlock, "", orEmpty(start.tag), orEmpty(start.anchor)};
    };
    const auto& data = event_.data;
    switch (event_.type) {
      case YAML_SEQUENCE_START_EVENT:
        return collection(Kind::kSequence, data.sequence_start, data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE);
      case YAML_MAPPING_START_EVENT:
        return collection(Kind::kMapping, data.mapping_start, data.mapping_start.style == YAML_FLOW_MAPPING_STYLE);
      case YAML_ALIAS_EVENT:
        return {.kind = Kind::kAlias, .text = orEmpty(data.alias.anchor)};
      case YAML_SCALAR_EVENT:
        return {Kind::kScalar, styleOf(data.scalar.style),
                std::string(reinterpret_cast<const char*>(data.scalar.value), data.scalar.length),
                orEmpty(data.scalar.tag), orEmpty(data.scalar.anchor)};
      default:
        throw Error("line {}: did not find expected node content", event_.start_mark.line + 1);
    }
  }

  const std::u32string runes_;  // libyaml's marks count characters
  yaml_parser_t parser_;
  yaml_event_t event_{};
  size_t scanned_ = 0;
  std::vector<Comment> pending_;
};

}  // namespace

Node Parse(std::string_view text) { return Parser(TrimPrefix(text, "\uFEFF")).Document(); }

}  // namespace orvane::flow::yaml
