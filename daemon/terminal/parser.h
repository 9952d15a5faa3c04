// Cuts a terminal's byte stream into text, controls and escape sequences, whatever they mean. It looks at each byte
// once, keeps its place between writes and holds a bounded amount. Owned by the emulator; not thread-safe.
#pragma once

#include <array>
#include <cstdint>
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

class Parser {
 public:
  // A longer operating-system command is swallowed without being reported.
  static constexpr size_t kMaxCommandBytes = 8192;

  class Handler {
   public:
    // A run of printable ASCII.
    virtual void OnText(std::string_view text) = 0;
    // A printable character beyond ASCII; U+FFFD for malformed UTF-8.
    virtual void OnCharacter(char32_t character) = 0;
    virtual void OnControl(char control) = 0;
    virtual void OnEscape(char intermediate, char final) = 0;
    virtual void OnSequence(const ControlSequence& sequence) = 0;
    // The body of ESC ] ... BEL. The other strings (DCS, SOS, PM, APC) are swallowed.
    virtual void OnCommand(std::string_view body) = 0;

   protected:
    ~Handler() = default;
  };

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

}  // namespace orvane::terminal
