/*
 * Downloads a model's files by HTTP ranges in resumable parts, then checks them. Fetch takes the
 * files in order; fetchFile splits one, runs fetchPart for its parts in parallel and has assemble
 * join them. fetchPart calls request until its part file is full, and that file's length is the
 * record of how far it got. Verify is a separate step, for after Fetch. The model and options are
 * held by reference and must outlive the fetcher.
 */
#include "host/models/fetcher.h"

#include "base/crypto.h"
#include "base/regex.h"
#include "base/tasks.h"
#include "base/url.h"

namespace orvane::host {
namespace {

constexpr int kLargeParts = 8;
constexpr int kMaxRangeMismatches = 3;
constexpr int kMaxRetrySteps = 10;
constexpr Duration kRequestLimit = 120s;
constexpr size_t kBufferBytes = 64 * KiB;

constexpr Sentinel ErrFatal{"no retry can help"};
constexpr Sentinel ErrRange{"another range than was asked for"};
constexpr Sentinel ErrRangeIgnored{"the whole file instead of a range"};

int64_t sizeOf(const Path& path) { return Stat(path).value_or(FileInfo{}).size; }

// How many bytes of the answer's body belong at `from`.
int64_t usableLength(const http::Response& response, const std::string& url, int64_t from, int64_t to) {
  if (response.status == 206) {
    static const Regex kContentRange(R"(^bytes (\d+)-(\d+)/)");
    const std::string_view header = response.headers.Get("Content-Range");
    const auto range = kContentRange.Find(Trim(header));
    // A wrong start gives -1, which fails the test below. A short range is fine: asked for 100-299
    // and given 100-199, this returns 100, and fetchPart asks for the rest.
    const int64_t end = range && ParseInt((*range)[1]) == from ? ParseInt((*range)[2]).value_or(-1) : -1;
    if (end >= from && end <= to) return end - from + 1;
    throw Error("{}: Content-Range {} for bytes={}-{}", url, Quote(header), from, to).WithSentinel(ErrRange);
  }
  if (response.status == 200) {
    // The body is the whole file, and only its first `to` + 1 bytes are wanted.
    if (from == 0) return to + 1;
    throw Error("{}: HTTP 200 for bytes={}-{}", url, from, to).WithSentinel(ErrRange).WithSentinel(ErrRangeIgnored);
  }
  const Error error("{}: HTTP {}", url, response.status);
  throw response.status == 401 || response.status == 403 || response.status == 404 ? error.WithSentinel(ErrFatal)
                                                                                   : error;
}

}  // namespace

ModelFetcher::ModelFetcher(const Model& model, Path staging, const FetchOptions& options)
    : model_(model), staging_(std::move(staging)), options_(options) {
  for (const ModelFile& file : model_.files) {
    for (const Part& part : split(file))
      bytes_done_ += fetched(file) ? part.size : std::min(sizeOf(part.path), part.size);
  }
}

void ModelFetcher::Fetch(const Context& ctx) {
  MakeDirs(staging_, kModelDirMode);
  for (const ModelFile& file : model_.files) {
    if (!fetched(file)) fetchFile(ctx, file);
  }
}

void ModelFetcher::Verify(const Context& ctx) const {
  for (const ModelFile& file : model_.files) {
    File in = File::Open(staging_ / file.name, O_RDONLY);
    const std::string digest = Sha256HexOf(ctx, in);
    const int64_t size = in.Size();
    if (size == file.size && (file.sha256.empty() || digest == file.sha256)) continue;
    // Fetch goes by size alone, so a bad file of the right size would be skipped next time if it
    // stayed.
    Remove(in.path());
    const std::string sizes = size == file.size ? "" : fmt::format(": {} bytes, want {}", size, file.size);
    throw Error(ErrChecksum, fmt::format("{}: {}{}", file.name, ErrChecksum.text, sizes));
  }
}

std::vector<ModelFetcher::Part> ModelFetcher::split(const ModelFile& file) const {
  const int count = file.size > options_.large_file_bytes ? kLargeParts : 1;
  // Rounded up, so the last part is the short one: 708,236,945 bytes make seven parts of
  // 88,529,619 and one of 88,529,612. Part files are named by index only, so leftovers fit only
  // while this layout stays the same.
  const int64_t size = (file.size + count - 1) / count;
  std::vector<Part> parts;
  for (int i = 0; i < count; ++i) {
    parts.push_back({staging_ / fmt::format("{}.part{}", file.name, i), i * size,
                     std::clamp<int64_t>(file.size - i * size, 0, size)});
  }
  return parts;
}

bool ModelFetcher::fetched(const ModelFile& file) const {
  // Exists matters for a file of size 0, as sizeOf gives 0 for a missing one too.
  return Exists(staging_ / file.name) && sizeOf(staging_ / file.name) == file.size;
}

void ModelFetcher::fetchFile(const Context& ctx, const ModelFile& file) {
  const std::string url =
      fmt::format("{}/{}/resolve/{}/{}", options_.base_url, model_.repo, model_.revision, file.name);
  Url::Parse(url);
  const std::vector<Part> parts = split(file);
  CancelScope together(ctx);
  Guarded<std::optional<Error>> first_error;
  InParallel(parts.size(), [&](size_t i) {
    const auto error = Try([&] { fetchPart(together, url, parts[i]); });
    // Recorded before the others are cancelled, so that their cancellations cannot hide the real
    // cause.
    if (const auto first = first_error.Lock(); !*first) *first = error;
    if (error) together.Cancel();
  });
  if (const auto error = first_error.Copy()) throw *error;
  assemble(ctx, file);
}

void ModelFetcher::fetchPart(const Context& ctx, const std::string& url, const Part& part) {
  File out = File::Open(part.path, O_WRONLY | O_CREAT | O_APPEND, kModelFileMode);
  int failures = 0, mismatches = 0;
  for (int64_t have; (have = out.Size()) < part.size;) {
    const auto error = Try([&] { request(ctx, url, out, part.first + have, part.first + part.size - 1); });
    if (!error) {
      failures = mismatches = 0;
      continue;
    }
    // Ends the retries once the caller's context is over. The time limit inside request does not
    // end `ctx`, so running into it is a passing failure.
    ctx.Check();
    const bool ignored = error->Is(ErrRangeIgnored);
    if (error->Is(ErrRange)) ++mismatches;
    // A server that ignores ranges can still serve a part that starts at 0, from its beginning; a
    // part further in could never be filled.
    if (error->Is(ErrFatal) || mismatches > kMaxRangeMismatches || (ignored && part.first > 0)) throw *error;
    if (ignored) {
      out.Truncate(0);
      // The refused answer wrote nothing, so `have` is just what the truncation took away.
      bytes_done_ -= have;
    } else if (!ctx.Sleep(options_.retry_step * std::min(++failures, kMaxRetrySteps))) {
      throw ctx.Err();
    }
  }
}

void ModelFetcher::request(const Context& ctx, const std::string& url, File& out, int64_t from, int64_t to) {
  const Context limit = ctx.WithTimeout(kRequestLimit);
  auto response = http_.Do(limit, {.url = url, .headers = {{"Range", fmt::format("bytes={}-{}", from, to)}}});
  const int64_t length = usableLength(response, url, from, to);
  std::string buffer(kBufferBytes, '\0');
  for (int64_t copied = 0; copied < length;) {
    const size_t count =
        response.Read(limit, std::span(buffer).first(std::min<size_t>(buffer.size(), length - copied)));
    // An error, so that fetchPart waits before asking again. An answer that breaks off later
    // returns normally, and the loop there asks for the remainder.
    if (count == 0 && copied == 0) throw Error("{}: empty answer", url);
    if (count == 0) return;
    // Asking the server again would not cure a full disk.
    if (const auto error = Try([&] { out.Write({buffer.data(), count}); })) throw error->WithSentinel(ErrFatal);
    copied += count;
    bytes_done_ += count;
  }
}

void ModelFetcher::assemble(const Context& ctx, const ModelFile& file) const {
  const std::vector<Part> parts = split(file);
  File whole = File::Open(staging_ / (file.name + ".tmp"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  for (const Part& part : parts) {
    File in = File::Open(part.path, O_RDONLY);
    if (std::cmp_not_equal(in.Size(), part.size)) {
      throw Error("{}: part has {} bytes, want {}", BaseName(part.path), in.Size(), part.size);
    }
    Copy(ctx, in, whole);
  }
  whole.Sync();
  // The final name appears only once the content is complete and synced, since fetched goes by
  // name and size. The parts go last, so a crash before the rename leaves them to be joined again.
  RenameDurably(whole.path(), staging_ / file.name);
  for (const Part& part : parts) Remove(part.path);
}

}  // namespace orvane::host
