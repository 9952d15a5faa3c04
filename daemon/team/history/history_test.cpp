/*
 * Checks the readers of the chat logs against each other: the live timeline, the search, the range
 * read, the preview and the digest for the next context. The fixture tests write events into a
 * window's log, switch contexts and compare what each reader makes of them. The two plain tests
 * cover offset arithmetic and the stripping of notices from sent text.
 */
#include "chat/log.h"
#include "team/testing/team_fixture.h"
#include "team/text.h"

namespace orvane::team {
namespace {

class HistoryTest : public TeamFixture {
 protected:
  HistoryTest() { Hire(); }

  // Each event's text, or "|" for a segment's start. `on_event` runs after each.
  Strings Timeline(
      int64_t from, const std::function<void(const api::ChatEvent&)>& on_event = [](auto&) {}) {
    auto request = About<api::AttachTimelineRequest>();
    request.set_from_offset(from);
    Strings texts;
    // on_event runs inside the stream's callback, so a test can write to a log or switch contexts
    // while the timeline is still being read.
    rpc::StreamTo<api::AttachTimelineResponse> stream([&](const auto& response) {
      texts.push_back(response.event().has_segment_start() ? "|" : response.event().user_message().text());
      on_event(response.event());
    });
    team_->AttachTimeline(Patiently(), request, stream);
    return texts;
  }

  Strings Search(const std::string& query) {
    auto request = About<api::SearchEmployeeHistoryRequest>();
    request.set_query(query);
    Strings snippets;
    for (const auto found = team_->SearchEmployeeHistory({}, request); const auto& hit : found.hits()) {
      snippets.push_back(hit.snippet());
    }
    return snippets;
  }
};

TEST(Segments, OffsetsFallIntoTheirSegment) {
  // The second segment gives no base, so it follows from the first: 0 + 100 + 1 = 101. Offset 100
  // is the end of the first log and already leads to the second, with the flag set; 101 is the
  // same place without it. The last valid offset is 102 + 50 = 152.
  const Segments segments = {{.end_size = 100}, {.end_size = 0}, {.base = 102, .end_size = 50}};
  const std::pair<int64_t, Location> cases[] = {
      {0, {0, 0}}, {99, {0, 99}}, {100, {1, 0, true}}, {101, {1, 0}}, {102, {2, 0}}, {152, {2, 50}},
  };
  for (const auto& [offset, location] : cases) EXPECT_EQ(Locate(segments, offset), location) << offset;
  for (const int64_t offset : {-1, 153}) {
    EXPECT_THAT([&] { Locate(segments, offset); }, ThrowsSentinel(chat::ErrInvalidOffset));
  }
  EXPECT_EQ(NextBase(segments), 153);
}

TEST_F(HistoryTest, TheTimelineLosesNothingAtASwitchAndResumesAnywhere) {
  EXPECT_THAT(Timeline(0), IsEmpty());
  std::string window = Open();
  // The intro message is in the log but must not show up on the timeline.
  host_.Log(window, {{chat::UserMessage{.text = "intro", .client_id = "orvane-intro"}}, User("a")});
  std::vector<int64_t> offsets;
  const Strings all = Timeline(0, [&](const api::ChatEvent& event) {
    offsets.push_back(event.offset());
    if (event.user_message().text() == "a") {
      // Written after "a" was streamed and just before the switch, so the reader has to finish the
      // old log before it reports the new segment.
      host_.Log(window, {User("unsent")});
      window = NewContext();
      host_.Log(window, {User("b")});
    }
    if (event.user_message().text() == "b") host_.KillSession({}, window);
  });
  ASSERT_THAT(all, ElementsAre("a", "unsent", "|", "b"));
  // An event's offset lies just past it, so attaching there yields exactly what came after.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(Timeline(offsets[i]), Strings(all.begin() + i + 1, all.end()));
  // The first offset falls inside a line and the second lies past the end of the timeline; both
  // are refused.
  for (const int64_t offset : {offsets[0] - 1, offsets[3] + 1}) {
    EXPECT_THAT([&] { Timeline(offset); }, ThrowsCode(Code::kOutOfRange));
  }
}

TEST_F(HistoryTest, SearchRanksByTermsThenHitsThenAge) {
  const chat::Event thought{chat::AgentText{.text = "red green", .thought = true}};
  // The thought holds both search words but is no part of the conversation, so it must not be
  // found. The tool call between the pieces of m does not split the reply.
  host_.Log(
      Open(),
      {User("red red red"), thought, Reply("m", "Re"), {chat::ToolCall{}}, Reply("m", "d\n green"), User("red", 5)});
  const std::string padding(200, '.');
  host_.Log(NewContext(), {User("RED", 9), Reply("m", padding + "синий" + padding)});
  // Two distinct words put "Red green" first and three hits come next; the last two tie on hits,
  // so the time of 9 goes before 5.
  EXPECT_THAT(Search("green Red red"), ElementsAre("Red green", "red red red", "RED", "red"));
  EXPECT_THAT(Search("СИНИЙ"), ElementsAre("…" + padding.substr(40) + "синий" + padding.substr(45) + "…"));
  EXPECT_THAT(Search(" "), IsEmpty());

  auto request = About<api::ReadEmployeeHistoryRequest>();
  request.set_around_offset(INT64_MAX);
  request.set_before(3);
  const auto lines = team_->ReadEmployeeHistory({}, request).lines();
  ASSERT_EQ(lines.size(), 4);
  EXPECT_EQ(lines[0].text(), "Red\n green");
  EXPECT_EQ(lines[0].role(), "assistant");
}

TEST_F(HistoryTest, ThePreviewIsTheNewestMessageOfThreeSegments) {
  const std::string window = Open();
  // The first message alone is longer than the tail that a preview reads, so reading starts in the
  // middle of its line and that remnant has to be dropped.
  host_.Log(window, {User(std::string(300 * KiB, 'x')), User("a\n b", 7)});
  EXPECT_EQ(Get().last_message(), "a b");
  EXPECT_TRUE(Get().last_message_from_user());
  // A preview stops at the tool call and shows "Done", whereas the history would join "lost " to
  // it.
  host_.Log(window,
            {Reply("m", "lost "), {chat::ToolCall{}}, Reply("m", "Do"), Reply("m", "ne", 8), {chat::ToolCall{}}});
  NewContext();
  // The window's segment is closed by now, so what is appended to its log lies past the recorded
  // end and must not be shown.
  host_.Log(window, {User("after the end")});
  NewContext();
  EXPECT_EQ(Get().last_message(), "Done");
  EXPECT_EQ(Get().last_message_at_ms(), 8);
  // This is the fourth segment, which pushes the one with messages out of the three that are
  // looked at.
  NewContext();
  EXPECT_EQ(Get().last_message(), "");
}

// An answer whose stream broke off is taken back, and what of it stood follows again: the history, its search, the
// preview and the next context's digest have only that, also when nothing of it stood.
TEST_F(HistoryTest, AnAnswerTakenBackIsReadNowhere) {
  const auto withdrawn = [](std::string id) {
    return chat::Event{chat::AgentText{.message_id = id, .withdrawn = true}};
  };
  const std::string window = Open();
  // Withdrawing m removes "kept " along with "lost", and the last piece then stands alone. A
  // reader that dropped only the newest piece would show "kept" twice.
  host_.Log(
      window,
      {User("go"), Reply("m", "kept "), {chat::ToolCall{}}, Reply("m", "lost"), withdrawn("m"), Reply("m", "kept")});
  EXPECT_THAT(Search("lost kept"), ElementsAre("kept"));
  EXPECT_EQ(Get().last_message(), "kept");
  const std::string next = NewContext();
  EXPECT_THAT(ReadFile(folder().PromptFilePath(1)), HasSubstr("]:\nkept\n"));

  // Nothing follows this withdrawal, so the preview has to go back to the user's message.
  host_.Log(next, {User("next"), Reply("n", "cut"), withdrawn("n")});
  EXPECT_THAT(Search("cut"), IsEmpty());
  EXPECT_EQ(Get().last_message(), "next");
  EXPECT_TRUE(Get().last_message_from_user());
}

// Only a notice that stands whole, with its closing fence, is taken off the front of a message.
TEST(UserText, IsWhatFollowsTheNoticesInFrontOfIt) {
  // The backticks in the fenced part must not be mistaken for its closing fence.
  const std::string memory = std::string(kMemoryNotice) + " (delta) — notes.]\n" + Fenced("Added:\n+ - ``` x");
  const std::string instructions = std::string(kInstructionsNotice) + "Ada — from now on.]\n" + Fenced("Review.");
  const struct {
    std::string sent, said;
  } cases[] = {
      {"plain", "plain"},
      {memory + "\n\npears", "pears"},
      {instructions + "\n\n" + memory + "\n\nplums\n\nand more", "plums\n\nand more"},
      {memory, ""},
      {std::string(kMemoryNotice) + " is what I saw", std::string(kMemoryNotice) + " is what I saw"},
      {std::string(kMemoryNotice) + "]\n```text\nnever closed",
       std::string(kMemoryNotice) + "]\n```text\nnever closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(UserTextOf(c.sent), c.said) << c.sent;
}

}  // namespace
}  // namespace orvane::team
