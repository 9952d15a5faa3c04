/*
 * Carries a web link out of a window's processes through one JSON file per session. BrowserEnv
 * lays out the launcher links and sets the variables; a launcher started under one of those names
 * reaches RunBrowserShim, which finds the session through the same variables and writes the
 * request. FreshOpenRequest and RelayOpenRequest read that file back and judge it by its age
 * alone, so a newer request simply takes the place of an older one.
 */
#include "session/browser_shims.h"

#include "base/collections.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/url.h"
#include "session/data_dir.h"

namespace orvane::session {
namespace {

// The relay life must stay the longer one, because FreshOpenRequest deletes the file as soon as it
// is over.
constexpr Duration kShowLife = 120s, kRelayLife = 900s;
constexpr size_t kMaxRequestBytes = MiB;
constexpr const char* kShimNames[] = {"xdg-open", "sensible-browser", "www-browser", "orvane-open"};

bool isWebURL(std::string_view text) {
  const auto url = Url::TryParse(text);
  return url && IsOneOf(url->scheme, {"http", "https"}) && !url->host.empty();
}

// The id becomes a path component, so anything but an identifier throws before a path is built.
Path requestPath(const Path& data_dir, const std::string& session_id) {
  if (!IsIdentifier(session_id)) throw Error("bad session id");
  return SessionDir(data_dir, session_id) / "open-request.json";
}

// A bad id, an unreadable file and malformed JSON all read as no request. The URL is checked here
// because WriteOpenRequest stores its link unchecked.
std::optional<OpenRequest> readOpenRequest(const Path& data_dir, const std::string& session_id) {
  if (!IsIdentifier(session_id)) return std::nullopt;
  const auto text = TryReadFile(requestPath(data_dir, session_id), kMaxRequestBytes);
  const auto request = json::TryDecode<OpenRequest>(text.value_or(""));
  return request && !request->id.empty() && isWebURL(request->url) ? request : std::nullopt;
}

// The limit itself still counts as young enough: with a life of 120 s, a request is too old from
// 120.001 s on.
bool olderThan(const OpenRequest& request, Duration life, Time now) { return request.at_ms < UnixMs(now - life); }

// Any other link to this executable would only lead back here.
std::optional<Path> nextInPath(const std::string& name) {
  const std::string search_path = GetEnv("PATH"), shims = GetEnv("ORVANE_BROWSER_SHIMS");
  for (const std::string_view folder : Split(search_path, ":")) {
    // Skipping the shim folder keeps the search from finding the launcher that is running now.
    if (folder.empty() || (!shims.empty() && CleanPath(folder) == CleanPath(shims))) continue;
    const auto candidate = LookPath(name, folder);
    if (candidate && RealPath(*candidate) != RealPath(ExecutablePath())) return candidate;
  }
  return std::nullopt;
}

void open(const std::string& name, const Strings& args) {
  if (args.empty()) throw Error("no URL given");
  // Only the first argument decides. When it is a web link, the arguments after it are dropped.
  if (!isWebURL(args[0])) {
    const auto program = nextInPath(name);
    if (!program) throw Error("only http(s) links can be opened on your Mac");
    Strings argv = {name};
    Append(argv, args);
    // Replaces this process, so the lines below are reached only for a web link.
    Exec(*program, argv, CurrentEnv());
  }
  const std::string session_id = GetEnv("ORVANE_SESSION_ID"), data_dir = GetEnv("ORVANE_DATA_DIR");
  if (session_id.empty() || data_dir.empty()) throw Error("not inside a Orvane window (ORVANE_SESSION_ID is not set)");
  WriteOpenRequest(data_dir, session_id, args[0], Now());
}

}  // namespace

void OpenRequest::Fields(json::Fields& field) {
  field("id", id);
  field("url", url);
  field("at_ms", at_ms);
}

Env BrowserEnv(const Path& data_dir, const std::string& id) try {
  const Path shims = data_dir / "browser-shims";
  EnsureSelfLinks(shims, {std::begin(kShimNames), std::end(kShimNames)});
  // nextInPath skips the folder named first; open needs the last two to find the request file.
  return {"ORVANE_BROWSER_SHIMS=" + shims.native(), "BROWSER=" + (shims / "orvane-open").native(),
          "ORVANE_SESSION_ID=" + id, "ORVANE_DATA_DIR=" + data_dir.native()};
} catch (const Error& error) {
  log::Warn("browser-shims не разложены", "err", error);
  return {};
}

bool IsBrowserShimName(std::string_view program) { return Has(kShimNames, program); }

int RunBrowserShim(const std::string& name, const Strings& args) {
  const auto error = Try([&] { open(name, args); });
  error ? fmt::print(stderr, "{}: {}\n", name, *error) : fmt::print(stderr, "Opening in your browser on Mac…\n");
  return error ? 1 : 0;
}

void WriteOpenRequest(const Path& data_dir, const std::string& session_id, const std::string& link, Time now) {
  // The random id tells two requests for the same link apart.
  const OpenRequest request{Hex(RandomBytes(12)), link, UnixMs(now)};
  WriteFileAtomic(requestPath(data_dir, session_id), json::Encode(request), {.make_dirs = true});
}

// At 600 s this returns nothing but keeps the file for RelayOpenRequest; at 901 s it also deletes
// it.
std::optional<OpenRequest> FreshOpenRequest(const Path& data_dir, const std::string& session_id, Time now) {
  const auto request = readOpenRequest(data_dir, session_id);
  if (request && olderThan(*request, kRelayLife, now)) TryRemoveAll(requestPath(data_dir, session_id));
  return request && !olderThan(*request, kShowLife, now) ? request : std::nullopt;
}

std::optional<OpenRequest> RelayOpenRequest(const Path& data_dir, const std::string& session_id, Time now) {
  const auto request = readOpenRequest(data_dir, session_id);
  return request && !olderThan(*request, kRelayLife, now) ? request : std::nullopt;
}

}  // namespace orvane::session
