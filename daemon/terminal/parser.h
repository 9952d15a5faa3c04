// Cuts a terminal's byte stream into text, controls and escape sequences, whatever they mean. It looks at each byte
// once, keeps its place between writes and holds a bounded amount. Owned by the emulator; not thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orvane::terminal {

// ESC [ <marker> <parameters> <intermediate> <final>
struct ControlSequence {
  static constexpr int kMaxParameters = 64;
  static constexpr int kMaxValue = 99'999'999;
  static constexpr int kOmitted = -1;

  int Get(int index, int fallback = 0) const {
    return index < size && values[index] != kOmitted ? values[index] : fallback;
  }

  // A count or a position from 1: omitted and 0 both mean 1.
  int Count(int index = 0) const { return Get(index) > 0 ? Get(index) : 1; }

  // Whether ':' rather than ';' came before the parameter.
  bool IsSubparameter(int index) const { return index < size && (after_colon >> index & 1); }

  char marker = 0;  // one of < = > ?
  char intermediate = 0;
  char final = 0;
  int size = 0;  // at least 1: no parameters read as one omitted parameter
  uint64_t after_colon = 0;
  std::array<int, kMaxParameters> values{};
};

// Tells a `Handler` what it finds, by calling these of its members, which may be private to a handler that is the
// parser's friend. Calling them directly lets the compiler put the handler's hot paths inside the parser's loop.
//   void OnText(std::string_view text);          a run of printable ASCII
//   void OnCharacter(char32_t character);        a printable character beyond ASCII; U+FFFD for malformed UTF-8
//   void OnControl(char control);
//   void OnEscape(char intermediate, char final);
//   void OnSequence(const ControlSequence& sequence);
//   void OnCommand(std::string_view body);       the body of ESC ] ... BEL; the other strings (DCS, SOS, PM, APC)
//                                                are swallowed
template <typename Handler>
class Parser {
 public:
  // A longer operating-system command is swallowed without being reported.
  static constexpr size_t kMaxCommandBytes = 8192;

  explicit Parser(Handler& handler) : handler_(handler) {}

  void Feed(std::string_view bytes);

 private:
  enum class State : uint8_t { kGround, kCharacter, kEscape, kSequence, kCommand, kSwallowedString };

  // These two are the hot paths: they take as many bytes as they can from the front of `bytes`.
  void readText(std::string_view& bytes);
  void readParameters(std::string_view& bytes);

  void step(unsigned char byte);
  void control(unsigned char byte);
  void beginCharacter(unsigned char byte);
  void continueCharacter(unsigned char byte);
  void escape(unsigned char byte);
  void beginSequence();
  void sequence(unsigned char byte);
  void endSequence(char final);
  void collectIntermediate(unsigned char byte);
  void endCommand();

  Handler& handler_;
  State state_ = State::kGround;

  char32_t character_ = 0;
  char32_t least_character_ = 0;  // below this the encoding is overlong
  int missing_bytes_ = 0;

  ControlSequence sequence_;
  std::string command_;
  bool discard_ = false;  // what is being read is malformed or too long
};

namespace parsing {

inline constexpr unsigned char kBell = 0x07;
inline constexpr unsigned char kCancel = 0x18;
inline constexpr unsigned char kSubstitute = 0x1a;
inline constexpr unsigned char kEscape = 0x1b;
inline constexpr unsigned char kDelete = 0x7f;
inline constexpr std::string_view kSequenceStart = "\x1b[";
inline constexpr char32_t kReplacement = 0xfffd;

inline bool isPrintableAscii(unsigned char byte) { return byte >= ' ' && byte < kDelete; }
inline bool isContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }
inline bool isIntermediate(unsigned char byte) { return byte >= ' ' && byte <= '/'; }
inline bool isFinal(unsigned char byte) { return byte >= '@' && byte < kDelete; }

// The length of the printable ASCII at the front, found eight bytes at a time.
inline size_t countPrintableAscii(std::string_view bytes) {
  static_assert(std::endian::native == std::endian::little);
  constexpr uint64_t kEachByte = 0x0101010101010101;
  size_t length = 0;
  for (uint64_t word; length + sizeof word <= bytes.size(); length += sizeof word) {
    std::memcpy(&word, bytes.data() + length, sizeof word);
    // A byte's top bit ends up set when it is below a space or from DEL on. Carries only spoil the bytes after it.
    const uint64_t others = ((word - ' ' * kEachByte) | (word + kEachByte)) & 0x80 * kEachByte;
    if (others) return length + std::countr_zero(others) / 8;
  }
  while (length < bytes.size() && isPrintableAscii(bytes[length])) ++length;
  return length;
}

}  // namespace parsing

template <typename Handler>
void Parser<Handler>::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (state_ == State::kGround) {
      readText(bytes);
      if (bytes.starts_with(parsing::kSequenceStart)) {
        bytes.remove_prefix(parsing::kSequenceStart.size());
        beginSequence();
      }
    }
    if (state_ == State::kSequence) {
      readParameters(bytes);
      if (!bytes.empty() && parsing::isFinal(bytes.front())) {
        endSequence(bytes.front());
        bytes.remove_prefix(1);
        continue;
      }
    }
    if (bytes.empty()) return;
    step(bytes.front());
    bytes.remove_prefix(1);
  }
}

template <typename Handler>
inline void Parser<Handler>::readText(std::string_view& bytes) {
  // Text ends mostly where a sequence begins, and the next piece of it starts there.
  if (bytes.front() == parsing::kEscape) return;
  const size_t length = parsing::countPrintableAscii(bytes);
  if (length == 0) return;
  handler_.OnText({bytes.data(), length});
  bytes.remove_prefix(length);
}

template <typename Handler>
inline void Parser<Handler>::readParameters(std::string_view& bytes) {
  size_t length = 0;
  int index = sequence_.size - 1;
  int value = sequence_.values[index];
  for (; length < bytes.size(); ++length) {
    const char byte = bytes[length];
    if (byte >= '0' && byte <= '9') {
      value = std::min(std::max(value, 0) * 10 + (byte - '0'), ControlSequence::kMaxValue);
    } else if (byte != ';' && byte != ':') {
      break;
    } else if (index + 1 == ControlSequence::kMaxParameters) {
      discard_ = true;
    } else {
      sequence_.values[index++] = value;
      sequence_.after_colon |= uint64_t{byte == ':'} << index;
      value = ControlSequence::kOmitted;
    }
  }
  sequence_.values[index] = value;
  sequence_.size = index + 1;
  if (length > 0 && sequence_.intermediate) discard_ = true;
  bytes.remove_prefix(length);
}

template <typename Handler>
void Parser<Handler>::step(unsigned char byte) {
  if (state_ == State::kCharacter) {
    if (parsing::isContinuation(byte)) return continueCharacter(byte);
    state_ = State::kGround;
    handler_.OnCharacter(parsing::kReplacement);
  }
  if (byte < ' ') return control(byte);
  if (byte == parsing::kDelete) return;
  switch (state_) {
    case State::kGround:
      return beginCharacter(byte);
    case State::kEscape:
      return escape(byte);
    case State::kSequence:
      return sequence(byte);
    case State::kCommand:
      discard_ |= command_.size() == kMaxCommandBytes;
      if (!discard_) command_ += static_cast<char>(byte);
      return;
    case State::kCharacter:
    case State::kSwallowedString:
      return;
  }
}

// Controls act even in the middle of a sequence, but not inside a string.
template <typename Handler>
void Parser<Handler>::control(unsigned char byte) {
  if (state_ == State::kCommand && (byte == parsing::kBell || byte == parsing::kEscape)) endCommand();
  if (byte == parsing::kEscape) {
    state_ = State::kEscape;
    sequence_.intermediate = 0;
    discard_ = false;
  } else if (byte == parsing::kCancel || byte == parsing::kSubstitute) {
    state_ = State::kGround;
  } else if (state_ != State::kCommand && state_ != State::kSwallowedString) {
    handler_.OnControl(static_cast<char>(byte));
  }
}

template <typename Handler>
void Parser<Handler>::beginCharacter(unsigned char byte) {
  if (byte < 0x80) {
    const char ascii = static_cast<char>(byte);
    return handler_.OnText({&ascii, 1});
  }
  if (byte < 0xc2 || byte > 0xf4) return handler_.OnCharacter(parsing::kReplacement);
  static constexpr char32_t kLeastCharacter[] = {0, 0x80, 0x800, 0x10000};
  missing_bytes_ = byte < 0xe0 ? 1 : byte < 0xf0 ? 2 : 3;
  least_character_ = kLeastCharacter[missing_bytes_];
  character_ = byte & (0x3f >> missing_bytes_);
  state_ = State::kCharacter;
}

template <typename Handler>
void Parser<Handler>::continueCharacter(unsigned char byte) {
  character_ = character_ << 6 | (byte & 0x3f);
  if (--missing_bytes_ > 0) return;
  state_ = State::kGround;
  const bool surrogate = character_ >= 0xd800 && character_ <= 0xdfff;
  if (character_ < least_character_ || character_ > 0x10ffff || surrogate)
    return handler_.OnCharacter(parsing::kReplacement);
  if (character_ >= 0xa0) handler_.OnCharacter(character_);  // below lie the 8-bit controls, which UTF-8 has no use for
}

template <typename Handler>
void Parser<Handler>::escape(unsigned char byte) {
  if (parsing::isIntermediate(byte)) return collectIntermediate(byte);
  state_ = State::kGround;
  switch (sequence_.intermediate ? 0 : byte) {
    case '[':
      return beginSequence();
    case ']':
      state_ = State::kCommand;
      command_.clear();
      return;
    case 'P':
    case 'X':
    case '^':
    case '_':
      state_ = State::kSwallowedString;
      return;
    default:
      if (byte > parsing::kDelete) return beginCharacter(byte);
      if (!discard_) handler_.OnEscape(sequence_.intermediate, static_cast<char>(byte));
  }
}

template <typename Handler>
void Parser<Handler>::beginSequence() {
  state_ = State::kSequence;
  discard_ = false;
  sequence_.marker = sequence_.intermediate = 0;
  sequence_.size = 1;
  sequence_.after_colon = 0;
  sequence_.values[0] = ControlSequence::kOmitted;
}

// Any byte of a control sequence but its parameters and its final byte.
template <typename Handler>
void Parser<Handler>::sequence(unsigned char byte) {
  if (parsing::isIntermediate(byte)) return collectIntermediate(byte);
  if (byte > parsing::kDelete) {
    state_ = State::kGround;
    return beginCharacter(byte);
  }
  const bool has_parameters = sequence_.size > 1 || sequence_.values[0] != ControlSequence::kOmitted;
  discard_ |= has_parameters || sequence_.marker || sequence_.intermediate;
  sequence_.marker = static_cast<char>(byte);
}

template <typename Handler>
void Parser<Handler>::endSequence(char final) {
  state_ = State::kGround;
  sequence_.final = final;
  if (!discard_) handler_.OnSequence(sequence_);
}

// No sequence that changes the screen has more than one intermediate.
template <typename Handler>
void Parser<Handler>::collectIntermediate(unsigned char byte) {
  discard_ |= sequence_.intermediate != 0;
  sequence_.intermediate = static_cast<char>(byte);
}

template <typename Handler>
void Parser<Handler>::endCommand() {
  state_ = State::kGround;
  if (!discard_) handler_.OnCommand(command_);
}

}  // namespace orvane::terminal
