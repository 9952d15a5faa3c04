// The gzip coding of a whole body or message.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvane::http {

// One whole gzip member, favouring speed over size. `data` must be smaller than 4 GiB. Thread-safe: a few compressors
// are kept between calls and reset for the next, so that a stream's many messages do not each set one up.
std::string Gzip(std::string_view data);

// Throws when `data` is damaged or cut short, and ErrTooLarge when it holds more than `limit_bytes`: it stops inflating
// there. `growing`, when given, is told the size of the output before it is allocated, and may throw to stop it. Data
// is inflated twice, first to learn that size.
std::string Gunzip(std::string_view data, size_t limit_bytes, const std::function<void(size_t)>& growing = {});

}  // namespace orvane::http
