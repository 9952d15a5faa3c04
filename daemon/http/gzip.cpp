#include "http/gzip.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"
#include "http/crc32.h"

namespace orvane::http {
namespace {

constexpr int kGzipWrapper = 16;
// A member with no name, time or comment, compressed for speed on Unix: the header that zlib writes for it.
constexpr std::string_view kMemberHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\x03", 10);
constexpr int kMinWindowBits = 9;
constexpr size_t kStepBytes = 32 << 10;
// How many compressors wait for their next message: enough for a few streams that send at once. The largest holds
// 260 KiB.
constexpr size_t kMostIdleDeflaters = 8;

// A message shorter than this gains a few bytes at most from codes of its own, and building them costs many times more
// than sending it as it is: it goes in one stored block, which every inflater reads.
constexpr size_t kStoredBelow = 64;

void appendLittleEndian(std::string& out, uint32_t value, int bytes = 4) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

// What ends a member: the CRC and the length of what it holds.
void appendTrailer(std::string& out, std::string_view data) {
  appendLittleEndian(out, Crc32(data));
  appendLittleEndian(out, static_cast<uint32_t>(data.size()));
}

std::string storedMember(std::string_view data) {
  std::string out(kMemberHeader);
  out += '\x01';  // the last block, stored
  appendLittleEndian(out, data.size(), 2);
  appendLittleEndian(out, ~data.size(), 2);
  out += data;
  appendTrailer(out, data);
  return out;
}

z_stream streamOver(std::string_view data) {
  return {.next_in = reinterpret_cast<const Bytef*>(data.data()), .avail_in = static_cast<uInt>(data.size())};
}

// Runs `step` once and appends what it produced.
int produce(z_stream& stream, int (*step)(z_streamp, int), int flush, std::string& out) {
  char buffer[kStepBytes];
  stream.next_out = reinterpret_cast<Bytef*>(buffer);
  stream.avail_out = sizeof buffer;
  const int status = step(&stream, flush);
  out.append(buffer, sizeof buffer - stream.avail_out);
  return status;
}

// A compressor whose tables are set up once and reset for each message. zlib keeps the stream's address, so it stays
// where it was made. It deflates alone, and the member's header and trailer are written here, since zlib's own CRC took
// a fifth of its time.
class Deflater {
 public:
  explicit Deflater(int window_bits) : window_bits_(window_bits) {
    if (deflateInit2(&stream_, Z_BEST_SPEED, Z_DEFLATED, -window_bits, window_bits - 7, Z_DEFAULT_STRATEGY)) {
      throw Error("gzip: out of memory");
    }
  }
  Deflater(const Deflater&) = delete;
  ~Deflater() { deflateEnd(&stream_); }

  int window_bits() const { return window_bits_; }

  // One whole gzip member, however the last message ended.
  std::string Compress(std::string_view data) {
    deflateReset(&stream_);
    stream_.next_in = reinterpret_cast<const Bytef*>(data.data());
    stream_.avail_in = static_cast<uInt>(data.size());
    std::string out(kMemberHeader);
    while (produce(stream_, deflate, Z_FINISH, out) == Z_OK) continue;
    appendTrailer(out, data);
    return out;
  }

 private:
  z_stream stream_{};
  const int window_bits_;
};

// The compressors between messages, the smallest first. Setting one up for each message of a stream cost half as much
// as compressing it: its tables were allocated afresh, and their pages faulted in and handed back each time.
class IdleDeflaters {
 public:
  // The smallest that is large enough, or a new one.
  std::unique_ptr<Deflater> Take(int window_bits) {
    {
      auto idle = idle_.Lock();
      const auto fits =
          std::ranges::find_if(*idle, [&](const auto& deflater) { return deflater->window_bits() >= window_bits; });
      if (fits != idle->end()) {
        std::unique_ptr<Deflater> taken = std::move(*fits);
        idle->erase(fits);
        return taken;
      }
    }
    return std::make_unique<Deflater>(window_bits);
  }

  // Keeps the largest.
  void Give(std::unique_ptr<Deflater> deflater) {
    std::unique_ptr<Deflater> surplus;  // ended once the lock is released
    auto idle = idle_.Lock();
    const auto place =
        std::ranges::find_if(*idle, [&](const auto& other) { return other->window_bits() >= deflater->window_bits(); });
    idle->insert(place, std::move(deflater));
    if (idle->size() <= kMostIdleDeflaters) return;
    surplus = std::move(idle->front());
    idle->erase(idle->begin());
  }

 private:
  Guarded<std::vector<std::unique_ptr<Deflater>>> idle_;
};

// Never destroyed: a stream's thread may still be compressing while the process exits.
IdleDeflaters& idleDeflaters() {
  static IdleDeflaters& idle = *new IdleDeflaters;
  return idle;
}

}  // namespace

std::string Gzip(std::string_view data) {
  if (data.size() < kStoredBelow) return storedMember(data);
  // A short message needs only small tables, and setting up full-sized ones would cost more than compressing it.
  const int window_bits = std::clamp<int>(std::bit_width(data.size()), kMinWindowBits, MAX_WBITS);
  std::unique_ptr<Deflater> deflater = idleDeflaters().Take(window_bits);
  std::string out = deflater->Compress(data);
  idleDeflaters().Give(std::move(deflater));
  return out;
}

namespace {

// Inflates every member of `data`, handing each piece to `sink`, and returns how much came out.
template <class Sink>
size_t inflateAll(std::string_view data, size_t limit_bytes, Sink&& sink) {
  z_stream stream = streamOver(data);
  if (inflateInit2(&stream, MAX_WBITS + kGzipWrapper)) throw Error("gzip: out of memory");
  const std::unique_ptr<z_stream, int (*)(z_streamp)> end(&stream, inflateEnd);
  size_t size = 0;
  char buffer[kStepBytes];
  while (true) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    const int status = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = sizeof buffer - stream.avail_out;
    size += produced;
    if (size > limit_bytes) throw Error(ErrTooLarge);
    sink(std::string_view(buffer, produced));
    if (status == Z_OK) continue;
    if (status != Z_STREAM_END) throw Error("gzip: {}", stream.msg ? stream.msg : "unexpected EOF");
    if (stream.avail_in == 0) return size;
    inflateReset(&stream);  // Another member follows.
  }
}

}  // namespace

// The output's size is found first, by inflating into nothing, so that it is allocated once and whole: a string that
// doubles as it grows held three times what it would keep while it moved, and a bomb is found out holding nothing.
std::string Gunzip(std::string_view data, size_t limit_bytes, const std::function<void(size_t)>& growing) {
  const size_t size = inflateAll(data, limit_bytes, [](std::string_view) {});
  if (growing) growing(size);
  std::string out;
  out.reserve(size);
  inflateAll(data, limit_bytes, [&](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace orvane::http
