// The gzip coding of a whole body or message.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvane::http {

// Favours speed over size. `data` must be smaller than 4 GiB.
std::string Gzip(std::string_view data);

// Throws when `data` is damaged or cut short, and ErrTooLarge when it holds more than `limit_bytes`: it stops inflating
// there. `growing`, when given, is told the size of the output after each piece, and may throw to stop it.
std::string Gunzip(std::string_view data, size_t limit_bytes, const std::function<void(size_t)>& growing = {});

}  // namespace orvane::http
