// Masks what looks like a credential, before a text goes into a chat log or an employee's memory. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace orvane::chat {

// Bearer values, vendors' keys, the values of secret-sounding names and long random tokens become "[REDACTED]".
std::string Redact(std::string_view text);

}  // namespace orvane::chat
