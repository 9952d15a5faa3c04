/*
 * Writes a node tree as YAML by appending to one string from top to bottom. Block collections
 * recurse through blockEntries and blockValue, while keys and flow collections go through
 * inlineNode, below which everything stays in flow form. Both paths get their scalars from
 * scalarText, which keeps the node's style where it can hold the text and otherwise falls back to
 * quotes. A comment runs to the end of its line, and this decides much of the order in which
 * things are appended.
 */
#include "base/error.h"
#include "flow/yaml/node.h"

namespace orvane::flow::yaml {
namespace {

constexpr size_t kIndent = 2;

// Where a scalar stands. Only a block's value may span lines.
enum class Place { kBlock, kFlow, kKey };

bool needsEscape(char32_t rune) {
  return IsControl(rune) || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF || rune == 0xFFFE || rune == 0xFFFF;
}

std::string doubleQuoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char32_t rune : ToRunes(text)) {
    // A raw line break inside double quotes would be read back as a blank.
    if (rune == '\n') {
      quoted += "\\n";
    } else if (needsEscape(rune)) {
      quoted += fmt::format("\\u{:04X}", static_cast<uint32_t>(rune));
    } else {
      if (rune == '"' || rune == '\\') quoted += '\\';
      AppendRune(quoted, rune);
    }
  }
  return quoted + '"';
}

// A literal or folded scalar: its header, a line break, and its lines at `indent`.
std::string blockScalar(std::string_view text, bool folded, size_t indent) {
  const auto indented = [](std::string_view line) { return line.starts_with(' ') || line.starts_with('\t'); };
  std::string block = folded ? ">" : "|";
  // Without this digit, a reader would take the first line's own blanks for indentation. It counts
  // from the parent, so it is right only while values stand kIndent deeper than their entry.
  if (indented(TrimLeft(text, "\n"))) block += std::to_string(kIndent);
  // The sign tells how many final breaks to keep: "a" gets "-", "a\n" gets none and "a\n\n" gets
  // "+". The last break is not written here, as whatever follows the scalar starts with one.
  block += !text.ends_with('\n') ? "-" : text.ends_with("\n\n") ? "+" : "";
  bool would_fold = false;
  for (const std::string_view line : Split(TrimSuffix(text, "\n"), "\n")) {
    block += '\n';
    if (line.empty()) continue;
    // Folding reads a single break between two unindented lines as a blank, so one more is
    // written: "a\nb" becomes "a", an empty line, "b". Indented lines are not folded and need
    // none.
    if (would_fold && !indented(line)) block += '\n';
    would_fold = folded && !indented(line);
    block.append(indent, ' ').append(line);
  }
  return block;
}

// The rules for what each style can hold are many, so the parser is asked.
bool readsBack(std::string_view written, std::string_view text, Place place) {
  Node root;
  const std::string document = place == Place::kBlock  ? fmt::format("k: {}\n", written)
                               : place == Place::kFlow ? fmt::format("{{k: {}}}", written)
                                                       : fmt::format("{{{0}: {0}}}", written);
  // Two children mean one key and one value. In a flow mapping "a, b" would split into more
  // entries, and in a block "a #b" would lose its end to a comment; both are then refused as plain
  // text.
  if (Try([&] { root = Parse(document); }) || root.children.size() != 2) return false;
  return root.children[1].kind == Kind::kScalar && root.children[1].text == text;
}

std::string scalarText(const Node& node, Place place, size_t indent) {
  const std::string& text = node.text;
  // The blank keeps the colon that follows a key from being read as part of the alias's name.
  if (node.kind == Kind::kAlias) return "*" + text + (place == Place::kKey ? " " : "");
  // An empty scalar that is not a string is a null. A block entry may leave it out, but in flow
  // form or as a key it is spelled out.
  if (text.empty() && !IsText(node)) return place == Place::kBlock ? "" : "null";
  const bool folded = node.style == Style::kFolded;
  if ((folded || node.style == Style::kLiteral) && place == Place::kBlock &&
      readsBack(blockScalar(text, folded, kIndent), text, place)) {
    return blockScalar(text, folded, indent);
  }
  // Only double quotes have escapes, so such a rune overrides the node's style.
  if (node.style == Style::kDoubleQuoted || std::ranges::any_of(ToRunes(text), needsEscape)) return doubleQuoted(text);
  if (node.style == Style::kPlain && !text.empty() && readsBack(text, text, place)) return text;
  return "'" + ReplaceAll(text, "'", "''") + "'";
}

// The anchor and the tag, each after a blank.
std::string properties(const Node& node) {
  // The result starts with a blank unless it is empty, so it can follow a colon or dash directly;
  // inlineNode cuts that blank off.
  std::string text = node.anchor.empty() ? "" : " &" + node.anchor;
  if (node.tag.starts_with(kCoreTagPrefix)) return text + " !!" + node.tag.substr(kCoreTagPrefix.size());
  if (node.tag.starts_with('!')) return text + " " + node.tag;
  return node.tag.empty() ? text : text + " !<" + node.tag + ">";
}

bool holdsComments(const Node& collection) {
  // The collection's own head and line comments do not count, as they stand outside its brackets.
  return !collection.foot_comments.empty() || std::ranges::any_of(collection.children, [](const Node& child) {
    return !child.head_comments.empty() || !child.line_comment.empty() || holdsComments(child);
  });
}

class Emitter {
 public:
  std::string Document(const Node& root) {
    comments(root.head_comments, 0);
    if (root.is_block_collection()) {
      blockEntries(root, 0, false);
    } else {
      newLine(0);
      inlineNode(root, Place::kFlow, 0);
      lineComment(root.line_comment);
    }
    return out_ + '\n';
  }

 private:
  // An item of a sequence, or a key with its value.
  struct Entry {
    const Node* key;
    const Node& value;
  };

  static std::vector<Entry> entriesOf(const Node& collection) {
    std::vector<Entry> entries;
    for (auto child = collection.children.begin(); child != collection.children.end(); ++child) {
      // Steps over the key here and over the value in the loop header, so a mapping must have an
      // even number of children.
      const Node* key = collection.kind == Kind::kMapping ? &*child++ : nullptr;
      entries.push_back({key, *child});
    }
    return entries;
  }

  static std::string commentOf(const Entry& entry) {
    return Trimmed((entry.key ? entry.key->line_comment : "") + " " + entry.value.line_comment);
  }

  void newLine(size_t indent) {
    if (!out_.empty()) out_ += '\n';
    out_.append(indent, ' ');
  }

  void comments(const Strings& lines, size_t indent) {
    for (const std::string& line : lines) {
      newLine(indent);
      out_ += line;
    }
  }

  void lineComment(std::string_view comment) {
    if (!comment.empty()) out_.append(" ").append(comment);
  }

  void beginEntry(const Entry& entry, size_t indent) {
    if (entry.key) comments(entry.key->head_comments, indent);
    comments(entry.value.head_comments, indent);
    newLine(indent);
  }

  // With `after_dash`, the first entry goes on the current line.
  void blockEntries(const Node& collection, size_t indent, bool after_dash) {
    for (const Entry& entry : entriesOf(collection)) {
      // Only the first entry may share the dash's line. "- " is as wide as kIndent, so the later
      // entries line up below it.
      std::exchange(after_dash, false) ? void(out_ += ' ') : beginEntry(entry, indent);
      if (entry.key) inlineNode(*entry.key, Place::kKey, indent);
      out_ += entry.key ? ':' : '-';
      blockValue(entry, indent + kIndent);
    }
    comments(collection.foot_comments, indent);
  }

  void blockValue(const Entry& entry, size_t indent) {
    const Node& value = entry.value;
    if (value.is_block_collection()) {
      const Entry first = entriesOf(value).front();
      // An anchor, a tag or a head comment needs the rest of the dash's line or a line of its own,
      // so the first entry then starts on a new line.
      const bool bare = properties(value).empty() && first.value.head_comments.empty() &&
                        (!first.key || first.key->head_comments.empty());
      out_ += properties(value);
      lineComment(commentOf(entry));
      blockEntries(value, indent, !entry.key && bare);
    } else if (value.is_collection()) {
      out_ += ' ';
      inlineNode(value, Place::kFlow, indent);
      lineComment(commentOf(entry));
    } else {
      const std::string text = scalarText(value, Place::kBlock, indent);
      // The comment has to follow the header, as in "k: |- # note"; after the text it would become
      // part of the scalar. Other scalars have one line, which is all header.
      const std::string_view header = Cut(text, "\n").before;
      out_.append(properties(value)).append(text.empty() ? "" : " ").append(header);
      lineComment(commentOf(entry));
      out_ += text.substr(header.size());
    }
  }

  void inlineNode(const Node& node, Place place, size_t indent) {
    if (const std::string text = properties(node); !text.empty()) out_ += text.substr(1) + " ";
    if (!node.is_collection()) {
      out_ += scalarText(node, place, indent);
      return;
    }
    // One comment anywhere inside puts each entry on its own line, since it would otherwise
    // swallow the entries after it.
    const bool spread = holdsComments(node);
    const std::vector<Entry> entries = entriesOf(node);
    out_ += node.kind == Kind::kMapping ? '{' : '[';
    for (const Entry& entry : entries) {
      if (spread) beginEntry(entry, indent + kIndent);
      if (entry.key) {
        inlineNode(*entry.key, Place::kKey, indent + kIndent);
        out_ += ": ";
      }
      inlineNode(entry.value, Place::kFlow, indent + kIndent);
      // The comma goes before the comment, or it would be lost in it.
      if (&entry != &entries.back()) out_ += spread ? "," : ", ";
      lineComment(commentOf(entry));
    }
    comments(node.foot_comments, indent + kIndent);
    if (spread) newLine(indent);
    out_ += node.kind == Kind::kMapping ? '}' : ']';
  }

  std::string out_;
};

}  // namespace

std::string Emit(const Node& root) { return Emitter().Document(root); }

}  // namespace orvane::flow::yaml
