/*
 * Turns bytes into text and digests, and draws random ones from the kernel. Both base64 encoders
 * share one bit-buffer loop, and the decoder reverses it for either alphabet. Sha256 and
 * Sha256HexOf go through Sha256Hasher, which carries its state from one update to the next.
 */
#include "base/crypto.h"

// The plain digest functions need no provider set-up, which would cost every short-lived process milliseconds.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/random.h>

#include <array>

#include "base/error.h"
#include "base/io.h"
#include "base/text.h"

namespace orvane {
namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a byte to its 6-bit value, or to -1 when it is in neither alphabet. One table can serve
// both: they differ in the last two places, so '+' and '-' give 62, '/' and '_' give 63.
constexpr auto kBase64Values = [] {
  std::array<int8_t, 256> values;
  values.fill(-1);
  for (int8_t i = 0; i < 64; ++i) values[kStandardAlphabet[i]] = values[kUrlAlphabet[i]] = i;
  return values;
}();

std::string unpaddedBase64(std::string_view bytes, std::string_view alphabet) {
  std::string text;
  text.reserve(bytes.size() / 3 * 4 + 4);
  uint32_t pending = 0;
  int bits = 0;
  for (const uint8_t byte : bytes) {
    pending = pending << 8 | byte;
    // `bits` counts the low bits of `pending` not yet written; older ones above them are masked
    // off or shifted out. The byte 0x4D gives 19, 'T', and leaves 2 bits, which the last step pads
    // with zeros to 16, 'Q'.
    for (bits += 8; bits >= 6;) text += alphabet[pending >> (bits -= 6) & 63];
  }
  if (bits > 0) text += alphabet[pending << (6 - bits) & 63];
  return text;
}

}  // namespace

std::string Hex(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : bytes) text += {kDigits[byte >> 4], kDigits[byte & 15]};
  return text;
}

std::string Base64(std::string_view bytes) {
  std::string text = unpaddedBase64(bytes, kStandardAlphabet);
  // The size is unsigned, so -size % 4 is what is missing to a multiple of 4: 2 characters get two
  // '=', 3 get one, 4 get none.
  text.append(-text.size() % 4, '=');
  return text;
}

std::string Base64Url(std::string_view bytes) { return unpaddedBase64(bytes, kUrlAlphabet); }

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 3);
  uint32_t pending = 0;
  int bits = 0;
  for (const uint8_t c : TrimRight(text, "=\r\n")) {
    if (c == '\r' || c == '\n') continue;
    if (kBase64Values[c] < 0) return std::nullopt;
    pending = pending << 6 | kBase64Values[c];
    if ((bits += 6) >= 8) bytes += static_cast<char>(pending >> (bits -= 8));
  }
  // Six bits left over mean a last group of one character, too little for a byte.
  if (bits == 6) return std::nullopt;
  return bytes;
}

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<SHA256_CTX>()) { SHA256_Init(state_.get()); }

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view bytes) { SHA256_Update(state_.get(), bytes.data(), bytes.size()); }

std::string Sha256Hasher::Digest() const {
  // SHA256_Final alters the state it finishes, so it gets a copy and Update can go on after a
  // digest.
  SHA256_CTX copy = *state_;
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256_Final(reinterpret_cast<uint8_t*>(digest.data()), &copy);
  return digest;
}

std::string Sha256(std::string_view bytes) {
  Sha256Hasher hasher;
  hasher.Update(bytes);
  return hasher.Digest();
}

std::string Sha256HexOf(const Context& ctx, Reader& reader) {
  Sha256Hasher hasher;
  std::string buffer(256 * KiB, '\0');
  while (const size_t count = reader.Read(ctx, buffer)) hasher.Update({buffer.data(), count});
  return Hex(hasher.Digest());
}

std::string Sha1(std::string_view bytes) {
  SHA_CTX state;
  SHA1_Init(&state);
  SHA1_Update(&state, bytes.data(), bytes.size());
  std::string digest(SHA_DIGEST_LENGTH, '\0');
  SHA1_Final(reinterpret_cast<uint8_t*>(digest.data()), &state);
  return digest;
}

uint32_t Fnv1a32(std::string_view bytes) {
  uint32_t hash = 2166136261u;
  for (const unsigned char byte : bytes) hash = (hash ^ byte) * 16777619u;
  return hash;
}

uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t hash = 14695981039346656037u;
  for (const unsigned char byte : bytes) hash = (hash ^ byte) * 1099511628211u;
  return hash;
}

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from where it stands.
  for (size_t filled = 0; filled < count;) {
    const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0 && errno != EINTR) ThrowErrno("getrandom");
    if (got > 0) filled += got;
  }
  return bytes;
}

std::string NewUuid() {
  std::string bytes = RandomBytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  std::string text = Hex(bytes);
  // Inserts from the back, so that a dash does not move the positions still to come.
  for (const size_t at : {20, 16, 12, 8}) text.insert(at, 1, '-');
  return text;
}

}  // namespace orvane
