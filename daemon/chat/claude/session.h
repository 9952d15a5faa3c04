// What is known of a Claude Code session: its id, its commands, and its settings (model, effort, permission mode).
// Not thread-safe; the transport guards it.
#pragma once

#include "chat/transport.h"

namespace orvane::chat::claude {

// The settings to start with. One that is missing or not acceptable is empty.
struct Choices {
  std::string model, effort, mode;
};
Choices AcceptableChoices(const Config& config);

class Session {
 public:
  Session() = default;
  Session(std::string session_id, const Choices& chosen);

  // It has no options until the agent has answered "initialize".
  SessionInfoEvent Info() const;

  void TakeInitializeResponse(const json::Value& response);

  // Takes in a "system" line. Returns whether Info() changed.
  bool TakeSystemLine(const json::Value& line);

  // The control request that changes a setting. Throws ErrConfigUnsupported or ErrConfigInvalidValue.
  json::Value ChangeRequest(const std::string& id, const std::string& value) const;

  // The agent has confirmed such a request.
  void TakeChange(const std::string& id, const std::string& value, const json::Value& response);

 private:
  struct Model {
    ConfigValue shown;
    std::string resolved;  // the full name that its value stands for
    Strings efforts;
    bool supports_auto_mode = false;
  };

  void takeInit(const json::Value& line);
  const Model* findModel(const std::string& name) const;
  std::string currentModel() const;
  ConfigOption modelOption() const;
  ConfigOption effortOption(const Model& model) const;
  ConfigOption modeOption(const Model* model) const;

  SessionInfoEvent reported_;
  std::string chosen_model_, chosen_effort_, initial_mode_;
  std::vector<Model> models_;
  bool initialized_ = false;
};

}  // namespace orvane::chat::claude
