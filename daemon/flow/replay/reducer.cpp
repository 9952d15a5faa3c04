/*
 * Parses each collected value and folds it into an accumulator by appending, flattening or merging
 * objects. The scope shows the accumulator from construction on, and its text is made when it is
 * read; the output variable is set only by Finish(). The loop must therefore collect its
 * iterations in order and finish last.
 */
#include "flow/replay/reducer.h"

#include "base/collections.h"
#include "base/text.h"
#include "flow/conditions.h"

namespace orvane::flow {
namespace {

// Both have sorted keys, and `into` keeps them so.
void mergeObjects(json::Object& into, const json::Object& from, bool deep) {
  constexpr auto kKey = &json::Object::value_type::first;
  // New members are appended behind the old ones, so the binary search covers only the old, sorted
  // part. Keys in `from` must be unique, or one could be appended twice.
  const size_t old_size = into.size();
  for (const auto& [key, value] : from) {
    // Taken anew each round, since emplace_back may move the storage.
    const auto old_end = into.begin() + old_size;
    const auto member = std::ranges::lower_bound(into.begin(), old_end, key, {}, kKey);
    if (member == old_end || member->first != key) {
      into.emplace_back(key, value);
    } else if (deep && member->second.is_object() && value.is_object()) {
      mergeObjects(member->second.MutableObject(), value.AsObject(), true);
    } else {
      member->second = value;
    }
  }
  std::ranges::inplace_merge(into, into.begin() + old_size, {}, kKey);
}

// Flattening takes arrays apart and appends other values whole: [1,2] and then 3 give [1,2,3].
void reduce(api::ReduceOperation operation, json::Value& accumulator, json::Value value) {
  if (operation == api::REDUCE_OPERATION_MERGE || operation == api::REDUCE_OPERATION_DEEP_MERGE) {
    mergeObjects(accumulator.MutableObject(), value.AsObject(), operation == api::REDUCE_OPERATION_DEEP_MERGE);
  } else if (operation == api::REDUCE_OPERATION_FLATTEN && value.is_array()) {
    Append(accumulator.MutableArray(), value.AsArray());
  } else {
    accumulator.MutableArray().push_back(std::move(value));
  }
}

}  // namespace

// Without an init_value the accumulator starts as []; one that is not JSON gives null.
Reducer::Reducer(const api::ReducerConfig& config, Scope& scope)
    : config_(config),
      scope_(scope),
      accumulator_(std::make_shared<Accumulator>(
          Accumulator{ParseJson(FirstNonEmpty({config.init_value(), "[]"})).value_or(nullptr), scope.Charged()})) {
  show();
}

// An iteration that lacks the variable or meets a skip condition adds nothing. Text that is not
// JSON is collected as a string.
void Reducer::Collect(const Scope& iteration) {
  const std::string* text = iteration.Get(config_.collect_from());
  if (!text || Any(config_.skip(), iteration)) return;
  accumulator_->charge.Add(ParsedBytes(*text));
  reduce(config_.operation(), accumulator_->value, ParseJson(*text).value_or(*text));
  show();
}

// Lazily: printing it after every iteration would make a replay quadratic.
void Reducer::show() {
  scope_.SetLazily(config_.accumulator_variable(),
                   [accumulator = accumulator_] { return JsonText(accumulator->value); });
}

}  // namespace orvane::flow
