#include "host/account/result_page.h"

#include "base/text.h"

namespace orvane::host {
namespace {

constexpr std::string_view kPage = R"(<!doctype html>
<html lang="en">
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{0}</title>
<style>
  body {{ margin: 0; min-height: 100vh; display: grid; place-content: center; text-align: center;
         font-family: system-ui, sans-serif; background: #fafafa; color: #1a1a1a }}
  @media (prefers-color-scheme: dark) {{ body {{ background: #161616; color: #eee }} }}
</style>
<h1>{0}</h1>
<p>{1}</p>
</html>
)";

std::string escapeHtml(std::string_view text) {
  std::string escaped;
  for (const char c : text) escaped += Contains("&<>\"'", {&c, 1}) ? fmt::format("&#{:d};", c) : std::string(1, c);
  return escaped;
}

}  // namespace

void ResultPage::Send(const Context& ctx, http::ResponseWriter& response) const {
  response.headers.Set("Cache-Control", "no-store");
  response.Send(ctx, status, "text/html; charset=utf-8", fmt::format(kPage, escapeHtml(title), escapeHtml(text)));
}

}  // namespace orvane::host
