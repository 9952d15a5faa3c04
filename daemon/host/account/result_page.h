// The page that the browser shows at the end of a sign-in.
#pragma once

#include "http/handler.h"

namespace orvane::host {

struct ResultPage {
  int status;
  std::string_view title, text;

  void Send(const Context& ctx, http::ResponseWriter& response) const;
};

}  // namespace orvane::host
