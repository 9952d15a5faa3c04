// Turns a row back into the bytes that draw it. It owns only its buffer; not thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "terminal/row.h"

namespace orvane::terminal {

class Renderer {
 public:
  // The row's characters with the SGR changes and hyperlinks between them, without the blank cells at its end. It
  // starts from the default style and returns to it. The view lasts until the next call.
  std::string_view Render(const Row& row, int width);

 private:
  std::string buffer_;
};

}  // namespace orvane::terminal
