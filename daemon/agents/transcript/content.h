// What the agents' transcript lines have in common: nested records, and a message's content.
#pragma once

#include "base/json.h"

namespace orvane::agents {

// Lets a flat record list fields that lie in a nested object:
//   Within(field, "message", [&](json::Fields& field) { field("id", message_id); });
template <class List>
void Within(json::Fields& field, std::string_view name, List list) {
  struct {
    List& list;
    void Fields(json::Fields& field) { list(field); }
  } object{list};
  field(name, object);
}

// One block of a message. Its views point into the line.
struct ContentBlock {
  std::string type, text, id, name;
  json::RawView input;  // a tool call's arguments

  void Fields(json::Fields& field) {
    field("type", type);
    field("text", text);
    field("id", id);
    field("name", name);
    field("input", input);
    field("arguments", input);
  }
};

// A message's content: a list of blocks, or a plain string, which is kept as one block of the type "text".
struct Content {
  std::vector<ContentBlock> blocks;
  bool is_plain = false;

  // The texts of the blocks of those types, one to a line.
  std::string TextBlocks(std::initializer_list<std::string_view> types = {"text"}) const;

  // A value of any other shape has no blocks, and does not spoil its line.
  void ReadJson(json::Reader& in);
  void WriteJson(json::Writer& out) const { json::Write(out, blocks); }
};

}  // namespace orvane::agents
