/*
 * Turns one line of JSON into a Command, or throws a ProtocolError whose text is fit for the
 * client. ParseCommand checks the whole line first, then lets "op" choose which fields to read.
 * Fields of the wrong type count as absent, which is an error only where the command requires
 * them.
 */
#include "core/command.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>

namespace orvane::voice {
namespace {

// Deeper input fails to parse and is reported as badJSON, even inside a field that no command
// reads.
constexpr size_t kMaxNestingLevels = 512;

std::string quotedLiteral(std::string_view text) {
  // The length is explicit because the text holds a NUL, where a plain literal would end. Each
  // position pairs with the same one in kEscapes: a tab is at index 4, and so is 't'.
  constexpr std::string_view kEscaped{"\"'\\\0\t\n\r", 7};
  constexpr std::string_view kEscapes = "\"'\\0tnr";
  std::string literal = "\"";
  // Unsigned, or the bytes of non-ASCII characters could be negative and pass for control
  // characters below.
  for (const unsigned char byte : text) {
    if (const size_t index = kEscaped.find(byte); index != kEscaped.npos) {
      literal += {'\\', kEscapes[index]};
    } else if (byte < 0x20 || byte == 0x7F) {
      literal += fmt::format("\\u{{{:02X}}}", byte);
    } else {
      literal += byte;
    }
  }
  return literal + '"';
}

OptionalText optionalField(const boost::json::object& fields, std::string_view key) {
  const auto* value = fields.if_contains(key);
  if (!value || !value->is_string() || value->get_string().empty()) return std::nullopt;
  return std::string(value->get_string());
}

std::string requiredField(const boost::json::object& fields, std::string_view key) {
  if (auto text = optionalField(fields, key)) return *std::move(text);
  throw ProtocolError::Missing(key);
}

}  // namespace

ProtocolError ProtocolError::UnknownOp(std::string_view op) {
  return ProtocolError("unknownOp(" + quotedLiteral(op) + ")");
}

ProtocolError ProtocolError::Missing(std::string_view key) {
  return ProtocolError("missing(" + quotedLiteral(key) + ")");
}

ProtocolError ProtocolError::BadJson() { return ProtocolError("badJSON"); }

Command ParseCommand(std::string_view line) {
  boost::json::error_code error;
  const auto value = boost::json::parse(line, error, {}, {.max_depth = kMaxNestingLevels});
  if (error || !value.is_object()) throw ProtocolError::BadJson();

  const auto& fields = value.get_object();
  // A missing, empty or non-string "op" becomes "" and falls through to unknownOp("").
  const auto op = optionalField(fields, "op").value_or("");
  const auto context = optionalField(fields, "context");
  // Braces evaluate from left to right, so "dir" is the one reported when both are missing.
  if (op == "load") return command::Load{requiredField(fields, "dir"), requiredField(fields, "model_id")};
  if (op == "start") return command::Start{context, optionalField(fields, "device")};
  if (op == "context") return command::Context{context};
  if (op == "stop") return command::Stop{context};
  if (op == "transcribe_file") return command::TranscribeFile{requiredField(fields, "path"), context};
  if (op == "cancel") return command::Cancel{};
  if (op == "devices") return command::Devices{};
  if (op == "unload") return command::Unload{};
  throw ProtocolError::UnknownOp(op);
}

}  // namespace orvane::voice
