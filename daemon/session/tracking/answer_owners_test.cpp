#include "session/tracking/answer_owners.h"

#include <gtest/gtest.h>

namespace orvane::session {
namespace {

TEST(AnswerOwners, KnowsTheLatestAnswersOnly) {
  AnswerOwners owners;
  owners.Record("w1", "msg_0");
  owners.Record("w2", "msg_0");  // told again: the last word holds, and it takes no second place
  for (size_t i = 1; i < AnswerOwners::kRemembered; ++i) owners.Record("w1", fmt::format("msg_{}", i));
  EXPECT_EQ(owners.Of("msg_0"), "w2");
  EXPECT_EQ(owners.Of("msg_1"), "w1");
  owners.Record("w3", "msg_new");
  EXPECT_EQ(owners.Of("msg_0"), std::nullopt);
  EXPECT_EQ(owners.Of("msg_new"), "w3");
  EXPECT_EQ(owners.Of("msg_unknown"), std::nullopt);
}

}  // namespace
}  // namespace orvane::session
