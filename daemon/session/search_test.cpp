/*
 * Runs searches over small scrollback files written to a temporary directory and checks the hits
 * as a client would get them. The cases cover cleaning and matching, repeated lines with context,
 * and paging.
 */
#include "session/search.h"

#include "base/testing/testing.h"

namespace orvane::session {
namespace {

class Search : public ::testing::Test {
 protected:
  SearchResult search(std::string_view output, const SearchOpts& opts) {
    return SearchScrollback({}, dir_.Write("scrollback.log", output), opts);
  }
  TempDir dir_;
};

TEST_F(Search, MatchesWhatATerminalWouldShow) {
  const struct {
    const char* output;
    SearchOpts opts;
    const char* found;  // the line, with the match in brackets
  } cases[] = {
      {"axb\nA.B\r\n", {"a.b"}, "[A.B]"},
      {"ab AB", {.query = "AB", .case_sensitive = true}, "ab [AB]"},
      {"это Ошибка\n", {"ошибка"}, "это [Ошибка]"},
      {"progress 10%\rprogress 100%\r\n", {"10"}, "progress [10]0%"},
      {"\x1b]0;title\a\x1b(Ba\x1b[1;31mb\x1bPq\x1b\\\x01\tc\x1b", {"ab"}, "[ab]\tc"},
      {"code 404\n", {R"(\d+)", true}, "code [404]"},
      {"bbb a\n", {"a*", true}, ""},
  };
  for (const auto& c : cases) {
    std::string found;
    for (const SearchHit& hit : search(c.output, c.opts).hits) {
      // The closing bracket goes in first, because inserting the opening one would shift
      // match_end.
      found += std::string(hit.text).insert(hit.match_end, "]").insert(hit.match_start, "[");
    }
    EXPECT_EQ(found, c.found) << Quote(c.output);
  }
  // The file is empty here, so the error comes from the query alone.
  EXPECT_THAT([&] { search("", {}); }, ThrowsText("invalid search request: empty query"));
  EXPECT_THAT([&] { search("", {"(", true}); }, ThrowsSentinel(ErrInvalidSearch));
}

TEST_F(Search, CountsARedrawnLineOnceAndGivesContext) {
  const SearchResult result = search("1\n2\n3\n4\nhit\nhit\n5\nhit", {.query = "hit", .context_lines = 5});
  ASSERT_EQ(result.total, 2u);
  EXPECT_THAT(result.hits[0].after, IsEmpty());
  EXPECT_EQ(result.hits[1].line, 5u);
  EXPECT_THAT(result.hits[1].before, ElementsAre("2", "3", "4"));
  EXPECT_THAT(result.hits[1].after, ElementsAre("hit", "5", "hit"));
}

TEST_F(Search, PagesBackwards) {
  // The first line's only "hit" lies past the 64 KiB that are kept, so the total below is 250 and
  // not 251.
  std::string output = std::string(100'000, 'x') + "hit beyond what is kept of a line\n";
  for (int i = 1; i <= 250; ++i) output += fmt::format("hit {}\n", i);
  const SearchResult newest = search(output, {"hit"});
  EXPECT_TRUE(newest.truncated);
  // Of 250 hits the newest 200 stay, 51 to 250, which leaves 50 for the next page.
  EXPECT_EQ(newest.hits.back().text, "hit 51");
  EXPECT_EQ(newest.scanned_bytes, output.size());

  const SearchResult older = search(output, {.query = "hit", .before_offset = newest.next_before_offset});
  EXPECT_THAT(older.hits, SizeIs(50));
  EXPECT_FALSE(older.truncated);
  EXPECT_EQ(older.total, 250u);
}

}  // namespace
}  // namespace orvane::session
