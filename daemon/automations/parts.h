// The classes that make up the Service, each built on those before it.
#pragma once

#include "automations/catalogue/catalogue.h"
#include "automations/changes/decisions.h"
#include "automations/exchange/exchange.h"
#include "automations/runs/history.h"
#include "automations/runs/live_poll.h"
#include "automations/schedule/scheduler.h"
#include "automations/service.h"
#include "automations/single/single_runs.h"
#include "automations/triggers/after_triggers.h"
#include "automations/triggers/commit_triggers.h"
#include "automations/workflows/engine.h"

namespace orvane::automations {

// Builds the whole service as one object whose members hold references to one another. Members are
// constructed in the order of their declaration and destroyed in reverse, so that order is the
// dependency order: a new part goes below those it takes. Because of these references, the object
// must stay where it was built.
struct Parts {
  explicit Parts(const Options& given) : options(given) {}
  // The body of a destructor runs before any member is destroyed, so background tasks are stopped
  // while the parts that they use still exist.
  ~Parts() { core.tasks.Stop(); }

  // Looks at every running run, then starts what is queued.
  void Poll(const Context& ctx);

  // Must stay first: the store and the core are built from it, and the core gets a bare pointer to
  // `deliver`, which these options own.
  const Options options;
  Store store{options.data_dir};
  Core core{store,          options.host,      options.clock, options.wake, options.deliver.get(),
            options.new_id, !options.no_jitter};

  // Runs of either kind.
  Capacity capacity{core, host::Settings(options.data_dir)};
  Progress progress{core};
  // `after_triggers` is declared further down. The lambda captures only `this`, so that is fine as
  // long as no run finishes before construction is complete.
  RunEvents events{core, progress, options.emit, [this](const api::Run& run) { after_triggers.AfterFinished(run); }};
  Admission admission{core, capacity, progress, events};
  History history{core, progress};

  // Single runs.
  Launcher launcher{core, events};
  RunQueue queue{core, capacity, progress, events, admission, launcher};
  Completion completion{core, capacity, progress, events, admission, launcher};
  SingleRuns single_runs{core, admission, launcher, queue, completion};

  // Workflow runs.
  StepLog step_log{core, events};
  WorkflowEndings endings{core, events, step_log};
  NodeSteps node_steps{core, capacity, step_log};
  CallSteps call_steps{core, admission, step_log, endings};
  Dispatcher dispatcher{core, capacity, step_log, node_steps, call_steps};
  Engine engine{core, admission, events, node_steps, call_steps, dispatcher, endings};

  // What starts, follows and stops them.
  Scheduler scheduler{core, admission, launcher};
  AfterTriggers after_triggers{core, admission};
  CommitTriggers commit_triggers{core, admission};
  LivePoll live{core, progress, events, step_log};
  RunControl run_control{core, admission, events, launcher, endings};

  // The catalogue.
  Views views{core, capacity, progress};
  // Takes `run_control`, which is why the catalogue's classes come after those that run things.
  Editor editor{core, run_control};
  Catalogue catalogue{core, editor, views};
  AgentChanges agent_changes{core, editor, views, options.code_host, options.proposed};
  Decisions decisions{core, editor, views};

  // Agents' windows.
  WindowRequests window_requests{core, agent_changes, admission, launcher};
  WindowReports window_reports{core, views, progress};
  Exchange exchange{core, window_requests, window_reports};
};

}  // namespace orvane::automations
