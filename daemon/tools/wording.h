// Pieces of the texts that agents and users read.
#pragma once

#include "base/text.h"

namespace orvane::tools {

// `text` between its prefix and suffix; nothing at all when it is empty.
std::string Mention(std::string_view prefix, std::string_view text, std::string_view suffix = "");

// Each column but the last is two blanks wider than its widest cell. Every line ends with a line feed.
std::string Table(const std::vector<Strings>& rows);

}  // namespace orvane::tools
