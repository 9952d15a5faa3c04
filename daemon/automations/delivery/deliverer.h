// Publishes the branch of a finished run: pushes it and finds or opens its pull request. Thread-safe.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/env.h"

namespace orvane::automations {

// Finds a program by its name.
using Look = std::function<std::optional<Path>(std::string_view name)>;

struct DeliverRequest {
  Path repo_dir;           // the project's folder on this machine
  std::string fetch_from;  // where the branch is, when that is another machine
  std::string branch, title, body;
};

// One of the two is set.
struct Delivered {
  std::string pr_url;
  std::string note;  // how far it got
};

class Deliverer {
 public:
  virtual ~Deliverer() = default;

  // Never throws: a problem becomes the note.
  virtual Delivered Deliver(const Context& ctx, const DeliverRequest& request) = 0;
};

// With the `git` and `gh` programs.
class GitDelivery : public Deliverer {
 public:
  explicit GitDelivery(Look look, Duration command_timeout = 2min)
      : look_(std::move(look)), command_timeout_(command_timeout) {}

  Delivered Deliver(const Context& ctx, const DeliverRequest& request) override;

 private:
  const Look look_;
  const Duration command_timeout_;
};

}  // namespace orvane::automations
