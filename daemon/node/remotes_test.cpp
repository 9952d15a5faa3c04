/*
 * Runs LoadRemotes on a temporary folder, first for the order and merging of entries, then for the
 * text of each refusal.
 */
#include "node/remotes.h"

#include "base/testing/testing.h"

namespace orvane::node {
namespace {

TEST(Remotes, AFlagChangesOnlyTheAddressOfAStoredNode) {
  const TempDir dir;
  // The key "ID" and the scheme "HTTP" show that case does not matter there. The spaces around b
  // are trimmed, so the flag for b finds this entry.
  dir.Write("nodes.json", R"([{"ID": " b ", "url": "http://localhost:1"}, {"id": "a", "url": "HTTP://[::1]:2"}])");
  Strings seen;
  for (const Remote& remote : LoadRemotes({"c=http://127.0.0.2", "b= http://127.0.0.1:3 "}, dir.path())) {
    seen.push_back(remote.id + "=" + remote.client->URL());
  }
  // b stays first although its flag comes last, and c, known only from a flag, goes to the end.
  EXPECT_THAT(seen, ElementsAre("b=http://127.0.0.1:3", "a=http://[::1]:2", "c=http://127.0.0.2"));
}

TEST(Remotes, RefusesAnyDefect) {
  const TempDir dir;
  // In the last case the loopback address is only the user part before the "@"; the host is
  // 10.0.0.1.
  const struct {
    const char *flag, *error;
  } cases[] = {
      {"vm1", R"(--node "vm1": want id=url)"},
      {"local=http://localhost:1", R"(--node: node id "local": empty or reserved)"},
      {"a=https://127.0.0.1:1", R"(node a: node url "https://127.0.0.1:1": want http://host:port)"},
      {"a=http://", "want http://host:port"},
      {"a=http://0.0.0.0:1", "must be a loopback address"},
      {"a=http://LOCALHOST:1", "must be a loopback address"},
      {"a=http://127.0.0.1@10.0.0.1", "must be a loopback address"},
  };
  for (const auto& c : cases) EXPECT_THAT([&] { LoadRemotes({c.flag}, dir.path()); }, ThrowsText(c.error)) << c.flag;
  // Valid JSON, but an object where a list is wanted.
  dir.Write("nodes.json", "{}");
  EXPECT_THAT([&] { LoadRemotes({}, dir.path()); }, ThrowsText("parse nodes.json: "));
}

}  // namespace
}  // namespace orvane::node
