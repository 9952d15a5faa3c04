/*
 * Feeds IsLoopbackAuthority spellings that must pass and near misses that must fail.
 */
#include "http/loopback.h"

#include "base/testing/testing.h"

namespace orvane::http {
namespace {

TEST(Loopback, KnowsTheNamesOfThisMachine) {
  for (const char* host : {"127.0.0.1", "127.0.0.1:7333", "127.255.0.9:1", "localhost", "LocalHost:80", "[::1]",
                           "[::1]:7333", "[::ffff:127.0.0.1]:7333", "localhost:"}) {
    EXPECT_TRUE(IsLoopbackAuthority(host)) << host;
  }
  for (const char* host :
       {"", "attacker.example", "attacker.example:7333", "127.0.0.1.evil.test", "localhost.evil.test",
        "127.0.0.1@evil.test", "evil.test@127.0.0.1", "::1", "[::1", "127.0.0.1:x", "127.1", "128.0.0.1",
        "0.0.0.0:7333", "[::]:7333", "localhost.", "127.0.0.1:80:80"}) {
    EXPECT_FALSE(IsLoopbackAuthority(host)) << host;
  }
}

}  // namespace
}  // namespace orvane::http
