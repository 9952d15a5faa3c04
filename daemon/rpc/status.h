// Error codes and errors as the protocols write them.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "http/headers.h"

namespace orvane::rpc {

// "permission_denied"
std::string_view CodeName(Code code);

// The status of a failed unary Connect call, and the code for an answer that is nothing but a status.
int HttpStatusOf(Code code);
Code CodeOfHttpStatus(int status);

// Connect's JSON: the body of a failed unary call, and the last message of a stream.
std::string EncodeError(const Error& error);
std::optional<Error> DecodeError(std::string_view text);
std::string EncodeEndOfStream(const std::optional<Error>& error);
std::optional<Error> DecodeEndOfStream(std::string_view text);

// grpc-status and grpc-message.
http::Headers GrpcTrailers(const std::optional<Error>& error);

}  // namespace orvane::rpc
