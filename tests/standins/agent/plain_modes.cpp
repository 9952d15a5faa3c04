// The stand-in without a control channel: one headless run, or a prompt in a terminal.
#include <iostream>

#include "player.h"

namespace orvane::standin {
namespace {

class Headless : public Player {
 public:
  using Player::Player;

 private:
  // The exit code is the turn's is_error: 1 after a failed turn, otherwise 0.
  int converse() override {
    show(initLine());
    std::string prompt = invocation_.Flag("--");
    // With a NUL as the delimiter, newlines do not end the prompt, so all lines of the input make
    // one prompt.
    if (prompt.empty()) std::getline(std::cin, prompt, '\0');
    const json::Value result = playTurn({}, prompt);
    // Without a format this prints the bare result text. With one it prints the whole result line,
    // which under "stream-json" follows the lines that show() printed.
    Print(invocation_.Flag("--output-format").empty() ? result["result"].AsString() : json::Encode(result));
    return result["is_error"].AsBool();
  }

  void show(const json::Value& line) override {
    if (invocation_.Flag("--output-format") == "stream-json") Print(json::Encode(line));
  }
};

class Terminal : public Player {
 public:
  using Player::Player;

 private:
  // A failed turn prints its error and the loop goes on; the end of the input gives exit code 0.
  int converse() override {
    Print("ready " + session_id_);
    for (std::string prompt; std::getline(std::cin, prompt);) {
      const json::Value result = playTurn({}, prompt);
      if (result["is_error"].AsBool()) Print("error: " + result["result"].AsString());
    }
    return 0;
  }

  void show(const json::Value& line) override {
    for (const json::Value& block : line["message"]["content"].AsArray()) {
      // A text block has "text" and a tool result has "content", so the sum is whichever is there.
      // Thinking and tool calls have neither and print nothing.
      const std::string text = block["text"].AsString() + block["content"].AsString();
      if (!text.empty()) Print(text);
    }
  }
};

}  // namespace

std::unique_ptr<Player> HeadlessPlayer(Invocation invocation) {
  return std::make_unique<Headless>(std::move(invocation));
}

std::unique_ptr<Player> TerminalPlayer(Invocation invocation) {
  return std::make_unique<Terminal>(std::move(invocation));
}

}  // namespace orvane::standin
