#include "rpc/status.h"

#include "base/collections.h"
#include "base/io.h"
#include "base/json.h"

namespace orvane::rpc {
namespace {

// HTTP/2 peers refuse larger header blocks, and the caller would lose the code too.
constexpr size_t kMaxGrpcMessageBytes = 2 * KiB;

struct CodeInfo {
  Code code;
  std::string_view name;
  int http_status;
};

constexpr CodeInfo kCodes[] = {
    {Code::kUnknown, "unknown", 500},
    {Code::kCanceled, "canceled", 499},
    {Code::kInvalidArgument, "invalid_argument", 400},
    {Code::kDeadlineExceeded, "deadline_exceeded", 504},
    {Code::kNotFound, "not_found", 404},
    {Code::kAlreadyExists, "already_exists", 409},
    {Code::kPermissionDenied, "permission_denied", 403},
    {Code::kResourceExhausted, "resource_exhausted", 429},
    {Code::kFailedPrecondition, "failed_precondition", 400},
    {Code::kAborted, "aborted", 409},
    {Code::kOutOfRange, "out_of_range", 400},
    {Code::kUnimplemented, "unimplemented", 501},
    {Code::kInternal, "internal", 500},
    {Code::kUnavailable, "unavailable", 503},
    {Code::kDataLoss, "data_loss", 500},
    {Code::kUnauthenticated, "unauthenticated", 401},
};

// The entry whose `member` is `value`, else that of Unknown.
const CodeInfo& lookUp(auto member, const auto& value) {
  const CodeInfo* info = FindIf(kCodes, [&](const CodeInfo& info) { return info.*member == value; });
  return info ? *info : kCodes[0];
}

Code codeOf(const Error& error) { return error.code().value_or(Code::kUnknown); }

struct WireError {
  std::string code, message;

  static WireError Of(const Error& error) {
    return {std::string(CodeName(codeOf(error))), RepairUtf8(error.message())};
  }
  Error ToError() const { return Error(lookUp(&CodeInfo::name, code).code, message); }

  void Fields(json::Fields& field) {
    field("code", code);
    field("message", message, json::kOmitEmpty);
  }
};

struct EndOfStream {
  std::optional<WireError> error;

  void Fields(json::Fields& field) { field("error", error, json::kOmitEmpty); }
};

std::string percentEncode(std::string_view text) {
  std::string encoded;
  for (const unsigned char c : text) {
    c >= ' ' && c <= '~' && c != '%' ? encoded += c : encoded += fmt::format("%{:02X}", c);
  }
  // A header's value cannot begin or end with a blank.
  if (encoded.starts_with(' ')) encoded.replace(0, 1, "%20");
  if (encoded.ends_with(' ')) encoded.replace(encoded.size() - 1, 1, "%20");
  return encoded;
}

}  // namespace

std::string_view CodeName(Code code) { return lookUp(&CodeInfo::code, code).name; }

int HttpStatusOf(Code code) { return lookUp(&CodeInfo::code, code).http_status; }

Code CodeOfHttpStatus(int status) {
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

std::string EncodeError(const Error& error) { return json::Encode(WireError::Of(error)); }

std::optional<Error> DecodeError(std::string_view text) {
  const auto error = json::TryDecode<WireError>(text);
  return error && !error->code.empty() ? std::optional(error->ToError()) : std::nullopt;
}

std::string EncodeEndOfStream(const std::optional<Error>& error) {
  return json::Encode(error ? EndOfStream{WireError::Of(*error)} : EndOfStream{});
}

std::optional<Error> DecodeEndOfStream(std::string_view text) {
  const auto end = json::TryDecode<EndOfStream>(text);
  if (!end) return Error(Code::kInternal, "protocol error: malformed final status");
  return end->error ? std::optional(end->error->ToError()) : std::nullopt;
}

http::Headers GrpcTrailers(const std::optional<Error>& error) {
  if (!error) return {{"grpc-status", "0"}};
  return {{"grpc-status", std::to_string(static_cast<int>(codeOf(*error)))},
          {"grpc-message", percentEncode(EllipsizeBytes(RepairUtf8(error->message()), kMaxGrpcMessageBytes))}};
}

}  // namespace orvane::rpc
