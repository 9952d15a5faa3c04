/*
 * Matches a request's content type against one of two fixed tables, for unary or streaming
 * methods, and from the entry found tells the header names and reads the time limit. Each table is
 * built at its first use and never changes, so the pointers that Find returns stay valid while the
 * program runs. The gRPC entries are the same in both; only the Connect ones differ.
 */
#include "rpc/dialect.h"

#include "base/collections.h"
#include "base/error.h"
#include "base/text.h"

namespace orvane::rpc {
namespace {

constexpr size_t kConnectTimeoutDigits = 10, kGrpcTimeoutDigits = 8;
constexpr std::pair<char, Duration> kGrpcTimeUnits[] = {{'H', 1h},  {'M', 1min}, {'S', 1s},
                                                        {'m', 1ms}, {'u', 1us},  {'n', 1ns}};

std::vector<Dialect> dialectsWith(Protocol connect, const std::string& connect_prefix) {
  // The bare gRPC names carry no codec and stand for binary messages.
  std::vector<Dialect> dialects = {{"application/grpc", Protocol::kGrpc}, {"application/grpc-web", Protocol::kGrpcWeb}};
  for (const std::string codec : {"proto", "json", "json; charset=utf-8"}) {
    const bool json = codec != "proto";
    dialects.push_back({connect_prefix + codec, connect, json});
    dialects.push_back({"application/grpc+" + codec, Protocol::kGrpc, json});
    dialects.push_back({"application/grpc-web+" + codec, Protocol::kGrpcWeb, json});
  }
  return dialects;
}

// In lower case, with one blank after each semicolon.
std::string canonical(std::string_view content_type) {
  // "Application/JSON;charset=UTF-8" becomes "application/json; charset=utf-8", the form in which
  // the tables hold it.
  auto parts = Split(content_type, ";");
  for (std::string_view& part : parts) part = Trim(part);
  return ToLower(Join(parts, "; "));
}

std::optional<Duration> countOf(std::string_view digits, size_t max_digits, Duration unit) {
  const auto count = ParseInt(digits);
  // An empty text has to fail in ParseInt, before digits[0] is read. The first character must be a
  // digit, so a sign is refused.
  if (!count || digits.size() > max_digits || !IsAsciiDigit(digits[0])) return std::nullopt;
  // Dividing first avoids an overflowing product: 99999999 hours exceed 64-bit nanoseconds and
  // become the longest Duration.
  return *count > Duration::max() / unit ? Duration::max() : *count * unit;
}

std::optional<Duration> grpcTimeout(std::string_view text) {
  // Case matters: "5M" is five minutes, "5m" five milliseconds.
  const auto* unit = FindIf(kGrpcTimeUnits, [&](const auto& unit) { return text.ends_with(unit.first); });
  return unit ? countOf(text.substr(0, text.size() - 1), kGrpcTimeoutDigits, unit->second) : std::nullopt;
}

}  // namespace

const std::vector<Dialect>& Dialect::All(bool streams) {
  static const auto unary = dialectsWith(Protocol::kConnectUnary, "application/");
  static const auto streaming = dialectsWith(Protocol::kConnectStream, "application/connect+");
  return streams ? streaming : unary;
}

const Dialect* Dialect::Find(std::string_view content_type, bool streams) {
  // Most callers send one of the names as it stands.
  const auto named = [&](const Dialect& dialect) { return EqualFoldAscii(dialect.content_type, content_type); };
  if (const Dialect* found = FindIf(All(streams), named)) return found;
  const std::string wanted = canonical(content_type);
  return FindIf(All(streams), [&](const Dialect& dialect) { return dialect.content_type == wanted; });
}

std::string_view Dialect::encoding_header() const {
  if (protocol == Protocol::kConnectUnary) return "Content-Encoding";
  return is_connect() ? "Connect-Content-Encoding" : "Grpc-Encoding";
}

std::string_view Dialect::accept_encoding_header() const {
  if (protocol == Protocol::kConnectUnary) return "Accept-Encoding";
  return is_connect() ? "Connect-Accept-Encoding" : "Grpc-Accept-Encoding";
}

std::optional<Duration> Dialect::TimeoutOf(const http::Headers& headers) const {
  const std::string_view text = headers.Get(is_connect() ? "Connect-Timeout-Ms" : "Grpc-Timeout");
  // No header means no limit, whereas "0" is a limit of zero.
  if (text.empty()) return std::nullopt;
  const auto timeout = is_connect() ? countOf(text, kConnectTimeoutDigits, 1ms) : grpcTimeout(text);
  if (!timeout) throw Error(Code::kInvalidArgument, "protocol error: invalid timeout {}", Quote(text));
  return timeout;
}

}  // namespace orvane::rpc
