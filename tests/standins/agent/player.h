// Plays the script's steps and keeps the transcript. A subclass for each way of talking shows them. For one thread.
#pragma once

#include "base/context.h"
#include "base/json.h"
#include "script.h"

namespace orvane::standin {

// How the stand-in was started.
struct Invocation {
  Path dir;  // of its script and its records
  Strings args;

  std::string Flag(std::string_view flag) const;
  bool Forks() const;
};

class Player {
 public:
  explicit Player(Invocation invocation);
  virtual ~Player() = default;

  // Returns the exit code.
  int Run();

 protected:
  virtual int converse() = 0;

  // An "assistant" or a "user" line of the stream-json protocol.
  virtual void show(const json::Value& line) = 0;

  // The start of an answer, `text`, whose stream breaks off, so that the answer is asked for again: Claude Code counts
  // the call's `usage` in the turn's result, and keeps nothing of it in its transcript.
  virtual void showCut(const std::string& /*message_id*/, const json::Value& /*usage*/, const std::string& /*text*/) {}

  // Returns the decision.
  virtual json::Value ask(const Context&, const std::string& /*tool*/) { return json::Object{{"behavior", "allow"}}; }

  // Plays one turn, which the end of `ctx` cancels, and returns its "result" line.
  json::Value playTurn(const Context& ctx, const std::string& prompt);

  json::Value initLine() const;

  void play(const Context& ctx, const Step& step);

  // The next line of a chat's input, heard as far as a "deaf" step on start lets it; nothing at its end.
  std::optional<std::string> hear();

  const Invocation invocation_;
  const std::string session_id_;
  std::string model_;
  // In a chat, how many more lines of its input it reads; without a number, all.
  std::optional<int64_t> lines_to_read_;
  Path hearing_file_;  // which, once it exists, it reads all again
  // Whether a chat streams the text of the answer that it shows in parts before the whole message.
  bool streams_text_ = true;

 private:
  struct Ears;

  void say(const std::string& text);
  void cut(const std::string& text);
  void callBash(const Context& ctx, const std::string& command);
  void assistant(json::Value block);
  void transcribe(json::Value line) const;
  Path transcriptOf(const std::string& session_id) const;
  // With --fork-session, the conversation that --resume names goes on under a new id, in a transcript of its own that
  // begins with a copy of it.
  void fork() const;

  json::Value result_;
  int turns_ = 0;
  std::shared_ptr<Ears> ears_;
};

// Writes a line to the standard output. From any thread.
void Print(std::string_view line);

std::unique_ptr<Player> ChatPlayer(Invocation invocation);
std::unique_ptr<Player> AcpPlayer(Invocation invocation);
std::unique_ptr<Player> HeadlessPlayer(Invocation invocation);
std::unique_ptr<Player> TerminalPlayer(Invocation invocation);

}  // namespace orvane::standin
