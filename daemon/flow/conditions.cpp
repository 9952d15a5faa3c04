/*
 * Decides whether conditions hold for the variables in scope. Any asks All about each group and
 * All asks Eval about each condition, so groups are alternatives while the conditions within one
 * must hold together; both stop at the first answer that settles them. Eval looks up the subject,
 * renders the value through the same scope and lets the operator pick the comparison. Nothing is
 * kept between calls.
 */
#include "flow/conditions.h"

#include "base/error.h"
#include "base/regex.h"
#include "base/text.h"

namespace orvane::flow {
namespace {

// A pattern that Regex refuses throws inside Try, so `found` stays false and the condition fails
// instead of the whole evaluation.
bool matches(std::string_view text, std::string_view pattern, bool any_case) {
  bool found = false;
  Try([&] { found = Regex(pattern, any_case ? Regex::Case::kInsensitive : Regex::Case::kSensitive).Matches(text); });
  return found;
}

// Unordered when either side is not a number. Compared with 0, that is false for ==, <, >, <= and
// >= alike, so "abc" is neither above 5 nor at most 5.
std::partial_ordering compareNumbers(std::string_view left, std::string_view right) {
  const std::optional<double> a = ParseNumber(left), b = ParseNumber(right);
  return a && b ? *a <=> *b : std::partial_ordering::unordered;
}

bool isEmpty(std::string_view text) { return IsBlank(text) || IsOneOf(text, {"[]", "{}", "null"}); }
bool isTrue(std::string_view text) { return EqualFold(Trim(text), "true"); }

}  // namespace

bool Eval(const api::Condition& condition, const Scope& scope) {
  const auto fold = [&](const std::string& text) { return condition.case_insensitive() ? ToLower(text) : text; };
  // A variable that is not found reads as "": it is empty, and it differs from any value that is
  // not.
  const std::string subject = scope.Lookup(condition.variable()).value_or(""), value = scope.Render(condition.value());
  const std::string left = fold(subject), right = fold(value);
  const auto listed = [&] {
    return std::ranges::any_of(condition.values(),
                               [&](const std::string& item) { return fold(scope.Render(item)) == left; });
  };
  // clang-format off
  switch (condition.operator_()) {
    case api::CONDITION_OPERATOR_EQUALS:         return left == right;
    case api::CONDITION_OPERATOR_NOT_EQUALS:     return left != right;
    case api::CONDITION_OPERATOR_CONTAINS:       return Contains(left, right);
    case api::CONDITION_OPERATOR_NOT_CONTAINS:   return !Contains(left, right);
    case api::CONDITION_OPERATOR_STARTS_WITH:    return left.starts_with(right);
    case api::CONDITION_OPERATOR_ENDS_WITH:      return left.ends_with(right);
    // Takes the unfolded texts, because lowering a pattern would change its meaning: \S would
    // become \s. The regex flag handles case instead.
    case api::CONDITION_OPERATOR_MATCHES:        return matches(subject, value, condition.case_insensitive());
    case api::CONDITION_OPERATOR_IS_EMPTY:       return isEmpty(left);
    case api::CONDITION_OPERATOR_IS_NOT_EMPTY:   return !isEmpty(left);
    case api::CONDITION_OPERATOR_NUMERIC_EQUALS: return compareNumbers(left, right) == 0;
    case api::CONDITION_OPERATOR_GREATER:        return compareNumbers(left, right) > 0;
    case api::CONDITION_OPERATOR_LESS:           return compareNumbers(left, right) < 0;
    case api::CONDITION_OPERATOR_GREATER_EQ:     return compareNumbers(left, right) >= 0;
    case api::CONDITION_OPERATOR_LESS_EQ:        return compareNumbers(left, right) <= 0;
    case api::CONDITION_OPERATOR_IS_TRUE:        return isTrue(left);
    case api::CONDITION_OPERATOR_IS_FALSE:       return !isTrue(left);
    case api::CONDITION_OPERATOR_IN:             return listed();
    case api::CONDITION_OPERATOR_NOT_IN:         return !listed();
    default:                                     return false;
  }
  // clang-format on
}

bool All(const api::ConditionGroup& group, const Scope& scope) {
  return std::ranges::all_of(group.conditions(),
                             [&](const api::Condition& condition) { return Eval(condition, scope); });
}

bool Any(const ConditionGroups& groups, const Scope& scope) {
  return std::ranges::any_of(groups, [&](const api::ConditionGroup& group) { return All(group, scope); });
}

}  // namespace orvane::flow
