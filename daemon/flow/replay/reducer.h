// Folds one value from each iteration of a loop into the loop's result. Does nothing for a loop without a reducer.
#pragma once

#include "flow/spec.h"
#include "flow/variables.h"

namespace orvane::flow {

class Reducer {
 public:
  // Shows the accumulator in `scope`, the loop's own, from now on.
  Reducer(const api::ReducerConfig& config, Scope& scope);

  // From the variables that an iteration ended with.
  void Collect(const Scope& iteration);

  // Sets the output variable.
  void Finish() { scope_.Set(config_.output_variable(), JsonText(accumulator_->value)); }

 private:
  struct Accumulator {
    json::Value value;
    Scope::Charge charge;  // each value collected counts as its text
  };

  void show();

  const api::ReducerConfig& config_;
  Scope& scope_;
  std::shared_ptr<Accumulator> accumulator_;  // the variable that shows it may outlive this object
};

}  // namespace orvane::flow
