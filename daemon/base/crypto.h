// Hashes, random values, and the hexadecimal and base64 forms of bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct SHA256state_st;

namespace orvane {

class Context;
class Reader;

std::string Hex(std::string_view bytes);  // lower case

std::string Base64(std::string_view bytes);                      // the standard alphabet, padded
std::string Base64Url(std::string_view bytes);                   // the URL alphabet, not padded
std::optional<std::string> DecodeBase64(std::string_view text);  // either of the two

// SHA-256 of bytes that come in pieces. For one thread at a time.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  void Update(std::string_view bytes);
  std::string Digest() const;  // of everything so far

 private:
  std::unique_ptr<SHA256state_st> state_;
};

std::string Sha256(std::string_view bytes);  // the 32 raw bytes
inline std::string Sha256Hex(std::string_view bytes) { return Hex(Sha256(bytes)); }
// Of all that `reader` gives from where it stands to its end.
std::string Sha256HexOf(const Context& ctx, Reader& reader);

// The 20 raw bytes. For making names, not for security.
std::string Sha1(std::string_view bytes);

// FNV-1a: for spreading things out in a way that stays the same from one version to the next. Not for security.
uint32_t Fnv1a32(std::string_view bytes);
uint64_t Fnv1a64(std::string_view bytes);

// From the kernel's generator: fit for secrets.
std::string RandomBytes(size_t count);

// Version 4, in lower case.
std::string NewUuid();

}  // namespace orvane
