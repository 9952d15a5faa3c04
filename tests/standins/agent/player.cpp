/*
 * Plays scripted steps as an agent's turns and leaves records of the call, the prompts and the
 * conversation on disk. Run() notes the call, copies a forked transcript, plays the "start" steps
 * and hands over to the subclass's converse(), which calls playTurn() for each prompt. A turn's
 * outcome gathers in result_: playTurn() resets it, steps change it, and its final state is
 * returned. Messages go to the transcript first and then to show(), which each subclass prints in
 * its own way. The script is read again for each turn, so an edit to it counts from the next
 * prompt.
 */
#include "player.h"

#include <unistd.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/io.h"
#include "base/process.h"

namespace orvane::standin {
namespace {

using json::Array;
using json::Object;

constexpr double kTurnCostUsd = 0.25;

json::Value usage() {
  return Object{
      {"input_tokens", 100}, {"output_tokens", 20}, {"cache_read_input_tokens", 3}, {"cache_creation_input_tokens", 4}};
}

// Appends one JSON value as a line of its own and creates the folder first, so the first record
// needs no setup.
void appendRecord(const Path& path, const json::Value& record) {
  MakeDirs(DirName(path));
  File::OpenForAppend(path).Write(json::Encode(record) + '\n');
}

RunResult shell(const Context& ctx, const std::string& command) {
  return RunCommand(ctx, {{"/bin/sh", "-c", command}});
}

// Takes a byte at a time, so that what it has not taken stays in the pipe.
class ByteReader : public Reader {
 public:
  explicit ByteReader(Reader& from) : from_(from) {}
  // Needs a buffer of at least one byte, since first(1) of an empty span is undefined.
  size_t Read(const Context& ctx, std::span<char> buffer) override { return from_.Read(ctx, buffer.first(1)); }

 private:
  Reader& from_;
};

}  // namespace

struct Player::Ears {
  // The cast gives both branches the common type Reader&; the two classes have no conversion to
  // each other.
  explicit Ears(bool by_bytes) : lines(by_bytes ? static_cast<Reader&>(bytes) : input) {}

  // Must stay declared before `bytes` and `lines`: members are built in this order, and those two
  // are built on it.
  Stream input = Stream::Standard(STDIN_FILENO);
  ByteReader bytes{input};
  BufferedReader lines;
};

void Print(std::string_view line) {
  fmt::print("{}\n", line);
  // A pipe is buffered in blocks, so without the flush a reader would wait for the line, and
  // std::_Exit could lose it.
  std::fflush(stdout);
}

std::string Invocation::Flag(std::string_view flag) const {
  const auto found = std::ranges::find(args, flag);
  // In {"--model", "small"} the flag is 2 from the end, so "small" is returned. A flag that comes
  // last (1) or is absent (0) gives an empty string. The first occurrence counts, and the next
  // argument is taken even if it looks like a flag.
  return args.end() - found < 2 ? "" : found[1];
}

bool Invocation::Forks() const { return !Flag("--resume").empty() && std::ranges::count(args, "--fork-session"); }

// A fork gets a new id even when --session-id is given; otherwise --resume wins over --session-id.
// The other members read invocation_, so it must stay declared first.
Player::Player(Invocation invocation)
    : invocation_(std::move(invocation)),
      session_id_(invocation_.Forks()
                      ? NewUuid()
                      : FirstNonEmpty({invocation_.Flag("--resume"), invocation_.Flag("--session-id"), NewUuid()})),
      model_(FirstNonEmpty({invocation_.Flag("--model"), "standin-large-1"})) {}

int Player::Run() {
  const Env env = CurrentEnv();
  appendRecord(invocation_.dir / "calls.jsonl",
               Object{{"args", Array(invocation_.args.begin(), invocation_.args.end())},
                      {"cwd", AbsolutePath(".").native()},
                      {"env", Array(env.begin(), env.end())},
                      {"pid", ::getpid()}});
  // The member function, not the system call of that name. It runs before any step so that the
  // copied lines come first in the new transcript.
  if (invocation_.Forks()) fork();
  for (const Step& step : StepsOn(ReadFile(invocation_.dir / "script"), "start")) play({}, step);
  return converse();
}

void Player::fork() const {
  const std::string resumed = TryReadFile(transcriptOf(invocation_.Flag("--resume"))).value_or("");
  for (const std::string_view line : Split(resumed, "\n")) {
    // The piece after the last newline is empty and would not decode as JSON.
    if (line.empty()) continue;
    json::Value copy = json::Decode(line);
    copy.Set("sessionId", session_id_);
    appendRecord(transcriptOf(session_id_), copy);
  }
}

std::optional<std::string> Player::hear() {
  // The reader is chosen at the first call and kept. A "deaf" step on start has set the count by
  // then, so lines beyond it stay in the pipe instead of in a buffer here.
  if (!ears_) ears_ = std::make_shared<Ears>(lines_to_read_.has_value());
  // With a count of 2, the first two calls see 2 and 1 and read a line; the third sees 0 and stops
  // here.
  if (lines_to_read_ && (*lines_to_read_)-- <= 0) {
    if (hearing_file_.empty()) Context().Wait();  // for good
    PollUntil({}, 10ms, [&] { return Exists(hearing_file_); });
    // Once the file exists the limit is gone, and this call goes on to read the line that was
    // waiting.
    lines_to_read_.reset();
  }
  const auto line = ears_->lines.ReadLine({}, SIZE_MAX);
  return line ? std::optional<std::string>(line->text) : std::nullopt;
}

json::Value Player::initLine() const {
  return Object{{"type", "system"}, {"subtype", "init"}, {"session_id", session_id_}, {"model", model_}};
}

json::Value Player::playTurn(const Context& ctx, const std::string& prompt) {
  appendRecord(invocation_.dir / "prompts.jsonl", prompt);
  // A command of the program's own ("/compact now") is echoed into its transcript, not kept as the user's message.
  const auto [command, args, has_args] = Cut(prompt, " ");
  // A second slash in the first word makes it a path: "/tmp/a is full" stays an ordinary prompt.
  const bool is_command = prompt.starts_with('/') && command.find('/', 1) == std::string_view::npos;
  const std::string content =
      is_command ? fmt::format("<command-name>{}</command-name>\n<command-args>{}</command-args>", command, args)
                 : prompt;
  transcribe(Object{{"type", "user"}, {"message", Object{{"role", "user"}, {"content", content}}}});
  // The cost is a running total, so the third turn reports 3 * 0.25 = 0.75, while the usage starts
  // afresh each turn.
  result_ = Object{{"type", "result"}, {"subtype", "success"},      {"is_error", false},
                   {"result", ""},     {"session_id", session_id_}, {"total_cost_usd", ++turns_ * kTurnCostUsd},
                   {"usage", usage()}};
  for (const Step& step : StepsFor(ReadFile(invocation_.dir / "script"), prompt)) {
    play(ctx, step);
    // An interrupt becomes a "fail" step after the one it cut short, and the is_error that it sets
    // ends the loop below. A scripted "fail" skips the remaining steps in the same way.
    if (ctx.Done()) play(ctx, {"fail", "interrupted"});
    if (result_["is_error"].AsBool()) break;
  }
  return result_;
}

void Player::play(const Context& ctx, const Step& step) {
  const auto& [verb, text] = step;
  if (verb == "say") return say(text);
  if (verb == "big") return say(std::string(ParseInt(text).value(), 'x'));
  if (verb == "whole") {
    // Restores streaming when say() has returned or thrown, so that later answers are streamed
    // again.
    const Cleanup streamed = [&] { streams_text_ = true; };
    streams_text_ = false;
    return say(std::string(ParseInt(text).value(), 'x'));
  }
  if (verb == "think") return assistant(Object{{"type", "thinking"}, {"thinking", text}});
  if (verb == "bash") return callBash(ctx, text);
  if (verb == "raw") return Print(text);
  if (verb == "cut") return cut(text);
  if (verb == "hang") return ctx.Wait();
  if (verb == "deaf") {
    const auto words = Words(text);
    // "deaf 2 go" reads two more lines, then waits for the file "go" in the home folder; without a
    // name it waits forever.
    lines_to_read_ = ParseInt(words.at(0)).value();
    if (words.size() > 1) hearing_file_ = HomeDir() / std::string(words[1]);
    return;
  }
  if (verb == "stderr") return fmt::print(stderr, "{}\n", text);
  if (verb == "exit") std::_Exit(ParseInt<int>(text).value());
  if (verb == "sh") {
    // Unlike "bash", this shows nothing: the output and a failing exit code are dropped.
    shell(ctx, text);
  } else if (verb == "ask") {
    if (const json::Value decision = ask(ctx, text); !ctx.Done()) say(json::Encode(decision));
  } else if (verb == "wait") {
    PollUntil(ctx, 10ms, [path = HomeDir() / text] { return Exists(path); });
  } else if (verb == "fail") {
    result_.Set("is_error", true);
    result_.Set("result", text);
  } else if (verb == "result") {
    const json::Value members = json::Decode(text);
    // Overrides single members and leaves the rest. Setting "is_error" to true here also ends the
    // turn.
    for (const auto& [key, value] : members.AsObject()) result_.Set(key, value);
  } else {
    throw Error("unknown step {}", Quote(verb));
  }
}

void Player::say(const std::string& text) {
  // Each text replaces the one before, so a turn's result is the last thing said unless a later
  // step changes it.
  result_.Set("result", text);
  assistant(Object{{"type", "text"}, {"text", text}});
}

void Player::cut(const std::string& text) {
  const json::Value used = usage();
  json::Value counted = result_["usage"];
  // Adds the lost call to the turn's count: 100 input tokens become 200 after one cut and 300
  // after two.
  for (const auto& [key, value] : used.AsObject()) counted.Set(key, counted[key].AsInt() + value.AsInt());
  result_.Set("usage", counted);
  showCut("msg_" + Hex(RandomBytes(8)), used, text);
}

void Player::callBash(const Context& ctx, const std::string& command) {
  const std::string id = "toolu_" + Hex(RandomBytes(8));
  // Shown before the command runs, so the call is visible while it is still working. The result
  // below carries the same id.
  assistant(Object{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", Object{{"command", command}}}});
  const RunResult run = shell(ctx, command);
  // "echo hi; exit 3" gives "Exit code 3", then "hi". All of stdout comes before stderr, whatever
  // order they were written in.
  const std::string text = (run.ok() ? "" : fmt::format("Exit code {}\n", run.status.code)) + run.out + run.err;
  const Object block = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}, {"is_error", !run.ok()}};
  const Object line = {{"type", "user"}, {"message", Object{{"role", "user"}, {"content", Array{block}}}}};
  transcribe(line);
  show(line);
}

void Player::assistant(json::Value block) {
  const Object message = {{"id", "msg_" + Hex(RandomBytes(8))},
                          {"role", "assistant"},
                          {"model", model_},
                          {"content", Array{std::move(block)}},
                          {"usage", usage()}};
  const Object line = {{"type", "assistant"}, {"message", message}};
  transcribe(line);
  show(line);
}

// Takes the line by value: the members added here reach the transcript but not the line that the
// caller then shows.
void Player::transcribe(json::Value line) const {
  if (std::ranges::count(invocation_.args, "--no-session-persistence")) return;
  line.Set("cwd", AbsolutePath(".").native());
  line.Set("sessionId", session_id_);
  line.Set("uuid", NewUuid());
  line.Set("timestamp", FormatRfc3339Nano(Now()));
  appendRecord(transcriptOf(session_id_), line);
}

Path Player::transcriptOf(const std::string& session_id) const {
  std::string project = AbsolutePath(".");
  // Every character but ASCII letters and digits becomes a dash: /tmp/a_b gives -tmp-a-b.
  std::ranges::replace_if(project, std::not_fn(IsAsciiAlnum), '-');
  return HomeDir() / ".claude/projects" / project / (session_id + ".jsonl");
}

}  // namespace orvane::standin
