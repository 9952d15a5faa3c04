/*
 * Drives ModelFront and its ModelStore against an HTTP server inside the test. Each test sets
 * mood_, which serve reads to decide how to misbehave, then downloads through the front and checks
 * the reports, the files on disk or the bytes served. Tests that need a download caught halfway
 * use downloadUntilStalled, which leaves it running on a task while the test cancels, joins or
 * deletes it.
 */
#include "hub/model_front.h"

#include "base/crypto.h"
#include "base/testing/testing.h"
#include "http/testing/test_server.h"
#include "rpc/testing/support.h"

namespace orvane::hub {
namespace {

// A model of two files, the second large enough to be fetched in parts, and a model hub that misbehaves on request.
class Models : public ::testing::Test {
 protected:
  enum Mood { kWell, kDribbles, kStalls, kIgnoresRanges, kWrongRange, kCorrupts, kGone };

  void serve(const Context& ctx, http::Request& request, http::ResponseWriter& response) {
    const bool large = request.path == "/us/model/resolve/r1/weights";
    // The corrupt config is as long as the good one, so only its checksum gives it away.
    const std::string file = large ? weights_ : mood_ == kCorrupts ? "[]" : "{}";
    // A request must name both ends of its range: "bytes=0-1" gives 0 and 1, both inclusive, hence
    // the + 1 in the length below.
    const Halves range = Cut(TrimPrefix(request.headers.Get("Range"), "bytes="), "-");
    const int64_t from = ParseInt(range.before).value(), to = ParseInt(range.after).value();
    if (mood_ == kGone || mood_ == kIgnoresRanges) return response.Send(ctx, mood_ == kGone ? 404 : 200, "a/b", file);
    if (mood_ == kDribbles && ++requests_ % 3 == 0) return response.SendError(ctx, 503, "later");

    std::string body = file.substr(from, to - from + 1);
    // Sent one at a time, request 1 gets at most 20 bytes, 2 gets 40, 3 a 503, 4 nothing and 7
    // gets 60, though the headers promise the whole range.
    if (mood_ == kDribbles) body.resize(std::min<size_t>(body.size(), requests_ % 4 * 20));
    response.status = 206;
    response.headers.Set("Content-Range", fmt::format("bytes {}-{}/*", from + (mood_ == kWrongRange), to));
    const size_t first_piece = large && mood_ == kStalls ? 10 : body.size();
    bytes_served_ += first_piece;
    response.Write(ctx, body.substr(0, first_piece));
    // A stalled part waits here until go_on_ is set or the request ends; the bytes sent after the
    // wait are not added to bytes_served_.
    if (first_piece < body.size() && go_on_.Wait(ctx)) response.Write(ctx, body.substr(first_piece));
  }

  std::vector<api::DownloadModelProgress> download(const Context& ctx = Patiently()) {
    rpc::Recorded<api::DownloadModelProgress> reports;
    front_.DownloadModel(ctx, rpc::Proto<api::DownloadModelRequest>(R"({"id": "m"})"), reports);
    return reports.messages();
  }

  // Returns once the caller has seen all that a stalling hub gives.
  void downloadUntilStalled(TaskGroup& caller, Code ends_with) {
    const auto stalled = std::make_shared<Latch>();
    caller.Go("caller", [=, this](const Context& ctx) {
      // 82 is the 2 bytes of config and 10 from each of eight parts of the weights.
      rpc::StreamTo<api::DownloadModelProgress> out(
          [&](const auto& report) { report.bytes_done() == 82 && stalled->Set(); });
      const auto request = rpc::Proto<api::DownloadModelRequest>(R"({"id": "m"})");
      EXPECT_EQ(Try([&] { front_.DownloadModel(ctx, request, out); }).value_or(Error("")).code(), ends_with);
    });
    ASSERT_TRUE(stalled->Wait(Patiently()));
  }

  // Order matters from here on: the store is built from the weights, the folder and the server's
  // URL, and the latch must outlive the server whose handlers wait on it.
  const std::string weights_ = RandomBytes(1001);
  std::atomic<Mood> mood_ = kWell;
  std::atomic<int> requests_ = 0, bytes_served_ = 0;
  Latch go_on_;
  TempDir dir_;
  http::TestServer hub_{[this](auto&&... args) { serve(args...); }};
  host::ModelStore store_{dir_.path(),
                          {{.id = "m",
                            .repo = "us/model",
                            .revision = "r1",
                            .files = {{"config", 2, Sha256Hex("{}")}, {"weights", 1001, Sha256Hex(weights_)}}}},
                          {.base_url = hub_.url(), .large_file_bytes = 1000, .retry_step = 1ms}};
  ModelFront front_{store_};
};

TEST_F(Models, ArriveWholeThroughABadLineAndReplaceAnOlderRevision) {
  // The marker names revision r0 while the catalogue wants r1, so the model counts as not
  // installed.
  dir_.Write("models/m/.ok", R"({"repo": "us/model", "revision": "r0"})");
  EXPECT_FALSE(front_.ListModels({}, {}).models(0).installed());
  mood_ = kDribbles;
  EXPECT_EQ(download().back().local_path(), dir_ / "models/m");
  EXPECT_TRUE(ReadFile(dir_ / "models/m/weights") == weights_);
  EXPECT_THAT(ListDir(dir_ / "models/m"), SizeIs(3));
  // With the model in place, a second download has a single report to make.
  EXPECT_THAT(download(), SizeIs(1));
}

TEST_F(Models, AreResumedWhereTheLastCallerLeft) {
  mood_ = kStalls;
  TaskGroup caller;
  downloadUntilStalled(caller, Code::kCanceled);
  caller.Stop();
  mood_ = kWell;
  EXPECT_EQ(download().back().phase(), api::DOWNLOAD_PHASE_DONE);
  // 2 + 1001: the 82 bytes from the first caller were kept and only the other 921 served now.
  EXPECT_EQ(bytes_served_, 1003);
}

TEST_F(Models, AreSharedByTwoCallersOfWhomOneLeaves) {
  mood_ = kStalls;
  TaskGroup leaves;
  downloadUntilStalled(leaves, Code::kCanceled);
  // The first report to the second caller makes the first one leave, and only then lets the server
  // go on.
  rpc::StreamTo<api::DownloadModelProgress> stays([&](const auto&) {
    leaves.Stop();
    go_on_.Set();
  });
  front_.DownloadModel(Patiently(), rpc::Proto<api::DownloadModelRequest>(R"({"id": "m"})"), stays);
  // A part requested again would have added its first piece to the count.
  EXPECT_EQ(bytes_served_, 82) << "no part was asked for twice";
  EXPECT_TRUE(front_.ListModels({}, {}).models(0).installed());
}

TEST_F(Models, GoOnForACallerWhoseStreamFails) {
  // Throws at the first report; DownloadModel must still return normally with the model installed.
  rpc::StreamTo<api::DownloadModelProgress> broken([](const auto&) { throw Error("stream closed"); });
  front_.DownloadModel(Patiently(), rpc::Proto<api::DownloadModelRequest>(R"({"id": "m"})"), broken);
  EXPECT_TRUE(front_.ListModels({}, {}).models(0).installed());
}

TEST_F(Models, AreDeletedInMidDownload) {
  mood_ = kStalls;
  TaskGroup caller;
  downloadUntilStalled(caller, Code::kCanceled);
  front_.DeleteModel({}, rpc::Proto<api::DeleteModelRequest>(R"({"id": "m"})"));
  EXPECT_TRUE(caller.Wait(Patiently()));
  EXPECT_THAT(Glob(dir_ / "models", "*/*"), IsEmpty());
  // An empty request has an empty id, which the catalogue does not hold.
  EXPECT_THAT([&] { front_.DeleteModel({}, {}); }, ThrowsCode(Code::kNotFound, "unknown model"));
}

TEST_F(Models, FailOnWhatNoRetryMendsAndRecoverLater) {
  for (const auto& [mood, text] :
       {std::pair{kGone, "HTTP 404"}, {kWrongRange, "Content-Range"}, {kCorrupts, "config: checksum mismatch"}}) {
    mood_ = mood;
    EXPECT_THAT([&] { download(); }, ThrowsCode(Code::kUnavailable, text));
  }
  mood_ = kIgnoresRanges;
  // The corrupt mood spoils only the config, so good weights may be left from it; without them the
  // download has to ask for their ranges again.
  Remove(dir_ / "models/.partial/m/weights");
  EXPECT_THAT([&] { download(); }, ThrowsCode(Code::kUnavailable, "HTTP 200 for bytes="));
  mood_ = kWell;
  EXPECT_EQ(download().back().bytes_done(), 1003);
}

}  // namespace
}  // namespace orvane::hub
