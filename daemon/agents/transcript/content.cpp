/*
 * Decodes a message's content from either of its shapes into blocks, and joins their texts.
 */
#include "agents/transcript/content.h"

namespace orvane::agents {

std::string Content::TextBlocks(std::initializer_list<std::string_view> types) const {
  std::string text;
  for (const ContentBlock& block : blocks) {
    // A plain string passes whatever types are asked for. Empty texts add no blank line.
    if (block.text.empty() || !(is_plain || IsOneOf(block.type, types))) continue;
    if (!text.empty()) text += '\n';
    text += block.text;
  }
  return text;
}

void Content::ReadJson(json::Reader& in) {
  blocks.clear();
  const json::Kind kind = in.Peek();
  is_plain = kind == json::Kind::kString;
  if (is_plain) {
    in.ReadString(blocks.emplace_back(ContentBlock{.type = "text"}).text);
  } else if (kind == json::Kind::kArray) {
    json::Read(in, blocks);
  } else {
    // The value must still be consumed, so that the reader can go on behind it.
    in.Skip();
  }
}

}  // namespace orvane::agents
