// Protocol Buffers messages read without their schema.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::agents {

// A view of one message's bytes. Whatever follows a malformed record is not there.
class WireMessage {
 public:
  explicit WireMessage(std::string_view bytes = {}) : bytes_(bytes) {}

  // The length-delimited fields with that number, in order.
  std::vector<WireMessage> All(int number) const;

  // Descends into the first such field of each number in turn. Empty when there is none.
  WireMessage At(std::initializer_list<int> path) const;

  // The same as text, without its invalid UTF-8.
  std::string Text(std::initializer_list<int> path) const;

 private:
  std::string_view bytes_;
};

}  // namespace orvane::agents
