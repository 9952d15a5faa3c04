// What the client can ask for, one JSON object per line. Plain values and a pure parser.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace orvane::voice {

// Either absent or not empty.
using OptionalText = std::optional<std::string>;

namespace command {

struct Load {
  std::string dir;
  std::string model_id;
  bool operator==(const Load&) const = default;
};

struct Start {
  OptionalText context;
  OptionalText device;
  bool operator==(const Start&) const = default;
};

struct Context {
  OptionalText context;
  bool operator==(const Context&) const = default;
};

struct Stop {
  OptionalText context;
  bool operator==(const Stop&) const = default;
};

struct TranscribeFile {
  std::string path;
  OptionalText context;
  bool operator==(const TranscribeFile&) const = default;
};

struct Cancel {
  bool operator==(const Cancel&) const = default;
};

struct Devices {
  bool operator==(const Devices&) const = default;
};

struct Unload {
  bool operator==(const Unload&) const = default;
};

}  // namespace command

using Command = std::variant<command::Load, command::Start, command::Context, command::Stop, command::TranscribeFile,
                             command::Cancel, command::Devices, command::Unload>;

// Why a line is not a command. Its text goes to the client.
class ProtocolError : public std::runtime_error {
 public:
  static ProtocolError UnknownOp(std::string_view op);
  static ProtocolError Missing(std::string_view key);
  static ProtocolError BadJson();

 private:
  using runtime_error::runtime_error;
};

// Throws ProtocolError.
Command ParseCommand(std::string_view line);

}  // namespace orvane::voice
