/*
 * Builds errors from errno values and from exceptions in flight, and makes changed copies rather
 * than altering an error in place.
 */
#include "base/error.h"

#include <cctype>
#include <system_error>

namespace orvane {

Error Error::System(int errnum, std::string_view what) {
  std::string text = std::generic_category().message(errnum);
  // The text follows a colon, so its capital goes: "No such file or directory" becomes "no such
  // file or directory".
  text[0] = static_cast<char>(std::tolower(text[0]));
  Error error("{}: {}", what, text);
  error.errnum_ = errnum;
  return error;
}

Error Error::Current() {
  try {
    throw;
  } catch (const Error& error) {
    return error;
  } catch (const std::exception& error) {
    return Error(error.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

Error Error::WithMessage(std::string message) const {
  Error error = *this;
  error.message_ = std::move(message);
  return error;
}

Error Error::WithCode(Code code) const {
  Error error = *this;
  error.code_ = code;
  return error;
}

Error Error::WithSentinel(const Sentinel& sentinel) const {
  Error error = *this;
  error.sentinel_ = &sentinel;
  // There is room for one sentinel, so an earlier one moves into the cause, where Is() still finds
  // it.
  if (sentinel_) error.cause_ = std::make_shared<Error>(*this);
  return error;
}

bool Error::Is(const Sentinel& sentinel) const { return sentinel_ == &sentinel || (cause_ && cause_->Is(sentinel)); }

}  // namespace orvane
