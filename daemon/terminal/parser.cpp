/*
 * Runs bytes through a state machine that keeps its place between calls, so a sequence or a UTF-8
 * character may be split across writes. Feed takes text and parameters in bulk and passes the byte
 * that stops them to step, which handles controls first and then goes by state. Finished pieces go
 * to handler_ at once. discard_ gathers what is wrong with the piece being read, which is still
 * read to its end but then not reported.
 */
#include "terminal/parser.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace orvane::terminal {
namespace {

constexpr unsigned char kBell = 0x07;
constexpr unsigned char kCancel = 0x18;
constexpr unsigned char kSubstitute = 0x1a;
constexpr unsigned char kEscape = 0x1b;
constexpr unsigned char kDelete = 0x7f;
constexpr std::string_view kSequenceStart = "\x1b[";
constexpr char32_t kReplacement = 0xfffd;

bool isPrintableAscii(unsigned char byte) { return byte >= ' ' && byte < kDelete; }
bool isContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }
bool isIntermediate(unsigned char byte) { return byte >= ' ' && byte <= '/'; }
bool isFinal(unsigned char byte) { return byte >= '@' && byte < kDelete; }

// The length of the printable ASCII at the front, found eight bytes at a time.
size_t countPrintableAscii(std::string_view bytes) {
  static_assert(std::endian::native == std::endian::little);
  constexpr uint64_t kEachByte = 0x0101010101010101;
  size_t length = 0;
  for (uint64_t word; length + sizeof word <= bytes.size(); length += sizeof word) {
    std::memcpy(&word, bytes.data() + length, sizeof word);
    // A byte's top bit ends up set when it is below a space or from DEL on. Carries only spoil the bytes after it.
    const uint64_t others = ((word - ' ' * kEachByte) | (word + kEachByte)) & 0x80 * kEachByte;
    // The first byte is the lowest in a little-endian word. For "ab" and a line feed the lowest
    // set bit is 23, and 23 / 8 gives length 2.
    if (others) return length + std::countr_zero(others) / 8;
  }
  while (length < bytes.size() && isPrintableAscii(bytes[length])) ++length;
  return length;
}

}  // namespace

void Parser::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (state_ == State::kGround) {
      readText(bytes);
      // A shortcut for a start that lies whole in this write. When ESC comes last, step and escape
      // reach beginSequence instead.
      if (bytes.starts_with(kSequenceStart)) {
        bytes.remove_prefix(kSequenceStart.size());
        beginSequence();
      }
    }
    if (state_ == State::kSequence) {
      readParameters(bytes);
      if (!bytes.empty() && isFinal(bytes.front())) {
        endSequence(bytes.front());
        bytes.remove_prefix(1);
        continue;
      }
    }
    // The bulk reads may have used up everything, and front() needs a byte.
    if (bytes.empty()) return;
    step(bytes.front());
    bytes.remove_prefix(1);
  }
}

inline void Parser::readText(std::string_view& bytes) {
  const size_t length = countPrintableAscii(bytes);
  if (length == 0) return;
  handler_.OnText({bytes.data(), length});
  bytes.remove_prefix(length);
}

inline void Parser::readParameters(std::string_view& bytes) {
  size_t length = 0;
  // Resumes the last parameter, which the previous write may have cut: "12" and then "3" give 123.
  int index = sequence_.size - 1;
  int value = sequence_.values[index];
  for (; length < bytes.size(); ++length) {
    const char byte = bytes[length];
    if (byte >= '0' && byte <= '9') {
      // The inner max turns an omitted -1 into 0 before the first digit. The cap keeps the next
      // product within an int, at most 999,999,999.
      value = std::min(std::max(value, 0) * 10 + (byte - '0'), ControlSequence::kMaxValue);
    } else if (byte != ';' && byte != ':') {
      break;
    } else if (index + 1 == ControlSequence::kMaxParameters) {
      // The index stays put, so the array is never overrun while the rest of the sequence is
      // consumed.
      discard_ = true;
    } else {
      sequence_.values[index++] = value;
      // The index has already moved on, so the bit belongs to the parameter after the separator:
      // "4:3" sets bit 1.
      sequence_.after_colon |= uint64_t{byte == ':'} << index;
      value = ControlSequence::kOmitted;
    }
  }
  sequence_.values[index] = value;
  sequence_.size = index + 1;
  if (length > 0 && sequence_.intermediate) discard_ = true;
  bytes.remove_prefix(length);
}

void Parser::step(unsigned char byte) {
  if (state_ == State::kCharacter) {
    if (isContinuation(byte)) return continueCharacter(byte);
    // The byte that cuts a character short is not lost: after the replacement it is handled below
    // as if read from the ground state.
    state_ = State::kGround;
    handler_.OnCharacter(kReplacement);
  }
  if (byte < ' ') return control(byte);
  if (byte == kDelete) return;
  switch (state_) {
    case State::kGround:
      return beginCharacter(byte);
    case State::kEscape:
      return escape(byte);
    case State::kSequence:
      return sequence(byte);
    case State::kCommand:
      // A body of exactly the maximum length is still reported; one byte more drops it whole
      // rather than truncating it.
      discard_ |= command_.size() == kMaxCommandBytes;
      if (!discard_) command_ += static_cast<char>(byte);
      return;
    case State::kCharacter:
    case State::kSwallowedString:
      return;
  }
}

// Controls act even in the middle of a sequence, but not inside a string.
void Parser::control(unsigned char byte) {
  // This must come before the ESC branch clears discard_, or an overlong command would be reported
  // with its end missing.
  if (state_ == State::kCommand && (byte == kBell || byte == kEscape)) endCommand();
  if (byte == kEscape) {
    state_ = State::kEscape;
    sequence_.intermediate = 0;
    discard_ = false;
  } else if (byte == kCancel || byte == kSubstitute) {
    state_ = State::kGround;
  } else if (state_ != State::kCommand && state_ != State::kSwallowedString) {
    handler_.OnControl(static_cast<char>(byte));
  }
}

void Parser::beginCharacter(unsigned char byte) {
  // ASCII gets here only after cutting off an unfinished character; otherwise readText has taken
  // it.
  if (byte < 0x80) {
    const char ascii = static_cast<char>(byte);
    return handler_.OnText({&ascii, 1});
  }
  // Stray continuation bytes and leads that could only start overlong or out-of-range characters
  // each give one replacement.
  if (byte < 0xc2 || byte > 0xf4) return handler_.OnCharacter(kReplacement);
  static constexpr char32_t kLeastCharacter[] = {0, 0x80, 0x800, 0x10000};
  missing_bytes_ = byte < 0xe0 ? 1 : byte < 0xf0 ? 2 : 3;
  least_character_ = kLeastCharacter[missing_bytes_];
  // Keeps the payload bits of the lead byte. E2 82 AC starts as 2, then becomes 0x82 and finally
  // 0x20AC.
  character_ = byte & (0x3f >> missing_bytes_);
  state_ = State::kCharacter;
}

void Parser::continueCharacter(unsigned char byte) {
  character_ = character_ << 6 | (byte & 0x3f);
  if (--missing_bytes_ > 0) return;
  state_ = State::kGround;
  const bool surrogate = character_ >= 0xd800 && character_ <= 0xdfff;
  // E0 80 AF decodes to 0x2F, below the 0x800 that three bytes must reach, so it is rejected as
  // overlong.
  if (character_ < least_character_ || character_ > 0x10ffff || surrogate) return handler_.OnCharacter(kReplacement);
  if (character_ >= 0xa0) handler_.OnCharacter(character_);  // below lie the 8-bit controls, which UTF-8 has no use for
}

void Parser::escape(unsigned char byte) {
  if (isIntermediate(byte)) return collectIntermediate(byte);
  state_ = State::kGround;
  // After an intermediate no byte opens a sequence or a string; 0 sends them all to the default
  // case.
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
      if (byte > kDelete) return beginCharacter(byte);
      if (!discard_) handler_.OnEscape(sequence_.intermediate, static_cast<char>(byte));
  }
}

void Parser::beginSequence() {
  state_ = State::kSequence;
  discard_ = false;
  sequence_.marker = sequence_.intermediate = 0;
  sequence_.size = 1;
  sequence_.after_colon = 0;
  // The other values may be stale, but readParameters writes each one before size covers it.
  sequence_.values[0] = ControlSequence::kOmitted;
}

// Any byte of a control sequence but its parameters and its final byte.
void Parser::sequence(unsigned char byte) {
  if (isIntermediate(byte)) return collectIntermediate(byte);
  if (byte > kDelete) {
    state_ = State::kGround;
    return beginCharacter(byte);
  }
  // A marker counts only in front: "?25h" is reported, "25?h" is discarded.
  const bool has_parameters = sequence_.size > 1 || sequence_.values[0] != ControlSequence::kOmitted;
  discard_ |= has_parameters || sequence_.marker || sequence_.intermediate;
  sequence_.marker = static_cast<char>(byte);
}

void Parser::endSequence(char final) {
  state_ = State::kGround;
  sequence_.final = final;
  if (!discard_) handler_.OnSequence(sequence_);
}

// No sequence that changes the screen has more than one intermediate.
void Parser::collectIntermediate(unsigned char byte) {
  discard_ |= sequence_.intermediate != 0;
  sequence_.intermediate = static_cast<char>(byte);
}

void Parser::endCommand() {
  state_ = State::kGround;
  if (!discard_) handler_.OnCommand(command_);
}

}  // namespace orvane::terminal
