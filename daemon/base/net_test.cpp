#include "base/net.h"

#include "base/testing/testing.h"

namespace orvane {
namespace {

// A dialled address must name its port; a Host field may leave it out. Both cut an IPv6 address at its brackets.
TEST(HostPort, CutsAddressesAndAuthoritiesAlike) {
  const struct {
    const char *text, *address, *authority;
  } cases[] = {
      {"127.0.0.1:7333", "127.0.0.1 7333", "127.0.0.1 7333"},
      {"[::1]:7333", "::1 7333", "::1 7333"},
      {":7333", " 7333", " 7333"},
      {"localhost:", "localhost ", "localhost "},
      {"localhost", "missing port", "localhost "},
      {"[::1]", "missing port", "::1 "},
      {"::1", "too many colons", "none"},
      {"[::1", "too many colons", "none"},
      {"a:b:c", "too many colons", "none"},
  };
  const auto text = [](const HostPort& split) { return split.host + " " + split.port; };
  for (const auto& c : cases) {
    const auto authority = TrySplitAuthority(c.text);
    EXPECT_EQ(authority ? text(*authority) : "none", c.authority) << c.text;
    std::string address;
    if (const auto error = Try([&] { address = text(SplitHostPort(c.text)); })) {
      EXPECT_THAT(error->message(), HasSubstr(c.address)) << c.text;
    } else {
      EXPECT_EQ(address, c.address) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvane
