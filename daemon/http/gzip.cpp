#include "http/gzip.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "base/error.h"
#include "base/io.h"

namespace orvane::http {
namespace {

constexpr int kGzipWrapper = 16;
constexpr int kMinWindowBits = 9;
constexpr size_t kStepBytes = 32 << 10;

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

}  // namespace

std::string Gzip(std::string_view data) {
  // For a short message, setting up full-sized tables would cost far more than compressing.
  const int window_bits = std::clamp<int>(std::bit_width(data.size()), kMinWindowBits, MAX_WBITS);
  const int memory_level = window_bits - 7;
  z_stream stream = streamOver(data);
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, window_bits + kGzipWrapper, memory_level, Z_DEFAULT_STRATEGY)) {
    throw Error("gzip: out of memory");
  }
  const std::unique_ptr<z_stream, int (*)(z_streamp)> end(&stream, deflateEnd);
  std::string out;
  while (produce(stream, deflate, Z_FINISH, out) == Z_OK) continue;
  return out;
}

std::string Gunzip(std::string_view data, size_t limit_bytes, const std::function<void(size_t)>& growing) {
  z_stream stream = streamOver(data);
  if (inflateInit2(&stream, MAX_WBITS + kGzipWrapper)) throw Error("gzip: out of memory");
  const std::unique_ptr<z_stream, int (*)(z_streamp)> end(&stream, inflateEnd);
  std::string out;
  while (true) {
    const int status = produce(stream, inflate, Z_NO_FLUSH, out);
    if (out.size() > limit_bytes) throw Error(ErrTooLarge);
    if (growing) growing(out.size());
    if (status == Z_OK) continue;
    if (status != Z_STREAM_END) throw Error("gzip: {}", stream.msg ? stream.msg : "unexpected EOF");
    if (stream.avail_in == 0) return out;
    inflateReset(&stream);  // Another member follows.
  }
}

}  // namespace orvane::http
