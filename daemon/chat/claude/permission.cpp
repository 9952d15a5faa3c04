/*
 * Turns a tool's permission request into the event shown to the user, and the user's choice into
 * the JSON decision. The constructor sorts the request into question, plan or ordinary tool use,
 * which fixes its title and options. Decide() then handles a chosen option and Answer() the
 * replies to questions; both leave the object unchanged and permit through the same allow().
 */
#include "chat/claude/permission.h"

namespace orvane::chat::claude {
namespace {

using json::Object;

// Blank questions and options without a label are dropped. If no question remains, the request is
// treated as an ordinary permission.
std::vector<Question> questionsOf(const ToolUse& use) {
  std::vector<Question> questions;
  if (use.name != "AskUserQuestion") return questions;
  for (const json::Value& entry : use.input["questions"].AsArray()) {
    Question question{entry["question"].AsString(), entry["header"].AsString(), {}, entry["multiSelect"].AsBool()};
    for (const json::Value& option : entry["options"].AsArray()) {
      const std::string& label = option["label"].AsString();
      if (!label.empty()) question.options.push_back({label, option["description"].AsString()});
    }
    if (!IsBlank(question.question)) questions.push_back(std::move(question));
  }
  return questions;
}

// `updatedInput` has to be an object even when the request had no input.
json::Value allow(const json::Value& input) {
  return Object{{"behavior", "allow"}, {"updatedInput", input.is_null() ? json::Value(Object{}) : input}};
}

}  // namespace

// `use_` must stay declared before `shown_`, since members are initialized in that order and
// questionsOf() reads it.
Permission::Permission(std::string request_id, const json::Value& request)
    : use_{request["tool_name"].AsString(), request["input"]},
      shown_{.request_id = std::move(request_id),
             .tool_call_id = request["tool_use_id"].AsString(),
             .questions = questionsOf(use_)} {
  if (!shown_.questions.empty()) {
    shown_.title = shown_.questions[0].question;
    offer("Submit", "Skip");
    // Leaves `suggestions_` empty, so a question never offers "Always allow".
    return;
  }
  // Must come before offer(), which adds the "Always allow" option only if there are suggestions.
  if (!request["suppress_always_allow_rule"].AsBool()) suggestions_ = request["permission_suggestions"].AsArray();
  if (isPlan()) {
    // The plan's text is preferred, and its file path stands in when there is none.
    const std::string plan = FirstNonEmpty({use_.input["plan"].AsString(), use_.input["planFilePath"].AsString()});
    shown_.title = "Approve the plan?" + (plan.empty() ? "" : "\n\n" + plan);
    offer("Approve plan", "Keep planning");
  } else {
    shown_.title = request["title"].AsString().empty() ? ToolTitle(use_) : request["title"].AsString();
    offer("Allow", "Deny");
  }
}

void Permission::offer(std::string allow, std::string reject) {
  shown_.options.push_back({"allow_once", std::move(allow), "allow_once"});
  if (!suggestions_.empty()) shown_.options.push_back({"allow_always", "Always allow", "allow_always"});
  shown_.options.push_back({"reject_once", std::move(reject), "reject_once"});
}

void Permission::Announce(Events& out) const {
  if (isPlan()) {
    const std::string& path = use_.input["planFilePath"].AsString();
    out.push_back({Notice{"info", "Plan ready for review" + (path.empty() ? "" : ": " + path)}});
  }
  out.push_back({shown_});
}

json::Value Permission::Decide(const std::string& option_id) const {
  if (option_id.empty() || option_id == "reject_once") {
    return Object{{"behavior", "deny"}, {"message", "The user declined this action."}};
  }
  json::Value decision = allow(use_.input);
  if (option_id == "allow_once") return decision;
  if (option_id != "allow_always") throw Error("chat: claude: unknown option {}", Quote(option_id));
  if (suggestions_.empty()) throw Error("chat: claude: option {} was not offered", Quote(option_id));
  // Each rule is made to last for the session only, whatever destination was suggested. This edits
  // the decision's copy, not `suggestions_`.
  for (json::Value& rule : decision.Set("updatedPermissions", suggestions_).MutableArray()) {
    rule.Set("destination", "session");
  }
  return decision;
}

json::Value Permission::Answer(const Answers& answers) const {
  if (shown_.questions.empty()) throw Error("chat: claude: request {} is not a question", Quote(shown_.request_id));
  // The answers travel back inside a copy of the tool's own input.
  json::Value input = use_.input;
  input.Set("answers", Object(answers.begin(), answers.end()));
  return allow(input);
}

}  // namespace orvane::chat::claude
