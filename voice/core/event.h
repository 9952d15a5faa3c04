// What the program tells its client, one JSON object per line. Plain values and a pure encoder.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace orvane::voice {

struct InputDevice {
  std::string uid;  // Persistent; what a "start" command names.
  std::string name;
  bool is_default = false;
  bool operator==(const InputDevice&) const = default;
};

namespace event {

struct Ready {
  std::string model_id;
  int64_t load_ms = 0;
  bool operator==(const Ready&) const = default;
};

struct Recording {
  std::string device;  // The display name.
  bool operator==(const Recording&) const = default;
};

struct Level {
  double rms = 0;
  bool operator==(const Level&) const = default;
};

struct Partial {
  std::string text;
  bool operator==(const Partial&) const = default;
};

struct Final {
  std::string text;
  int64_t audio_ms = 0;
  int64_t asr_ms = 0;
  bool operator==(const Final&) const = default;
};

struct Devices {
  std::vector<InputDevice> list;
  bool operator==(const Devices&) const = default;
};

struct Error {
  std::string code;
  std::string message;
  bool operator==(const Error&) const = default;
};

struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};

struct Unloaded {
  bool operator==(const Unloaded&) const = default;
};

}  // namespace event

using Event = std::variant<event::Ready, event::Recording, event::Level, event::Partial, event::Final, event::Devices,
                           event::Error, event::Cancelled, event::Unloaded>;

// One whole output line: compact JSON with sorted keys, and a newline. A level that JSON cannot hold (not a number,
// infinite) gives the newline alone.
std::string Encoded(const Event& event);

}  // namespace orvane::voice
