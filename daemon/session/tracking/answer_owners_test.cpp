#include "session/tracking/answer_owners.h"

#include "base/files.h"
#include "base/testing/testing.h"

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

// The end of a journal longer than what is read: a line cut at the start of what is read, and one that names no window,
// give nothing; nor does a journal that is a link.
TEST(AnswerOwners, LoadTheEndOfTheJournal) {
  const TempDir dir;
  const std::string filler(AnswerOwners::kJournalTailBytes, 'x');
  WriteFileAtomic(dir / "journal", R"({"window":"w0","answer":"msg_early",")" + filler + "\"}\n" +
                                       R"({"window":"w1","answer":"msg_1"})"
                                       "\n"
                                       R"({"answer":"msg_2"})"
                                       "\n" +
                                       R"({"window":"w2","answer":"msg_3","status":200})"
                                       "\n");
  AnswerOwners owners;
  owners.Load(dir / "journal");
  owners.Load(dir / "none");
  EXPECT_EQ(owners.Of("msg_early"), std::nullopt);
  EXPECT_EQ(owners.Of("msg_1"), "w1");
  EXPECT_EQ(owners.Of("msg_2"), std::nullopt);
  EXPECT_EQ(owners.Of("msg_3"), "w2");

  Symlink(dir / "journal", dir / "link");
  AnswerOwners linked;
  linked.Load(dir / "link");
  EXPECT_EQ(linked.Of("msg_1"), std::nullopt);
}

TEST(AnswerOwners, KnowsWhatEachWindowWasServedAndWhen) {
  AnswerOwners owners;
  const auto served = [&](const std::string& window, const std::string& id, int64_t at_s) {
    owners.Record(window, id);
    const metering::JournalLine line{
        .window = window, .answer = id, .status = 200, .usage = metering::TokenUsage{.input_tokens = at_s}};
    owners.Served(line, FromUnixSeconds(at_s));
  };
  served("w1", "msg_1", 10);
  served("w2", "msg_2", 11);
  served("w1", "msg_3", 12);
  owners.Record("w1", "msg_4");  // still coming in
  served("w1", "msg_5", 20);
  const auto ids = [&](Time from, Time until) {
    Strings found;
    for (const agents::UsageDelta& answer : owners.ServedTo("w1", from, until)) found.push_back(answer.answer_id);
    return found;
  };
  EXPECT_THAT(ids(FromUnixSeconds(10), FromUnixSeconds(12)), testing::ElementsAre("msg_1", "msg_3"));
  EXPECT_THAT(ids(FromUnixSeconds(13), FromUnixSeconds(30)), testing::ElementsAre("msg_5"));
  EXPECT_EQ(owners.Of("msg_2"), "w2");
  EXPECT_EQ(owners.Of("msg_4"), "w1");
}

// What the journal says an answer used is what the window was served, keyed as its agent's transcript keys it, and
// ending when its call ended; a call that failed or was cut off served nothing.
TEST(AnswerOwners, LoadWhatEachWindowWasServed) {
  const TempDir dir;
  const std::string usage = R"("usage":{"input_tokens":7,"output_tokens":2,"cache_read_input_tokens":3})";
  WriteFileAtomic(dir / "journal",
                  fmt::format(R"({{"ts":"1970-01-01T00:00:10Z","model":"m","window":"w1","answer":"msg_1",)"
                              R"("request":"req_1","status":200,"ms":1500,{0}}})"
                              "\n"
                              R"({{"ts":"1970-01-01T00:00:11Z","window":"w1","answer":"msg_2","status":200,{0}}})"
                              "\n"
                              R"({{"ts":"1970-01-01T00:00:12Z","window":"w1","answer":"msg_3","status":200,)"
                              R"("error":"canceled by client",{0}}})"
                              "\n"
                              R"({{"ts":"1970-01-01T00:00:13Z","window":"w1","answer":"msg_4","status":529,{0}}})"
                              "\n",
                              usage));
  AnswerOwners owners;
  owners.Load(dir / "journal");
  const std::vector<agents::UsageDelta> served = owners.ServedTo("w1", FromUnixSeconds(0), FromUnixSeconds(100));
  ASSERT_THAT(served, testing::SizeIs(2));
  EXPECT_EQ(served[0], (agents::UsageDelta{.key = "req_1|msg_1",
                                           .model = "m",
                                           .input = 7,
                                           .output = 2,
                                           .cache_read = 3,
                                           .messages = 1,
                                           .ts = FromUnixSeconds(10) + 1500ms,
                                           .answer_id = "msg_1"}));
  EXPECT_EQ(served[1].key, "msg_2");
  EXPECT_EQ(owners.Of("msg_3"), "w1");
  EXPECT_EQ(owners.Of("msg_4"), "w1");
}

}  // namespace
}  // namespace orvane::session
