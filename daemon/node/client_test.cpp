#include "node/client.h"

#include "base/testing/testing.h"
#include "http/testing/test_server.h"

namespace orvane::node {
namespace {

// The probe that brings a node back, and an upgrade of it, must reach it while every other call is held back.
TEST(Client, OnlyTheHandshakeAndTheHandoffPassTheDownMark) {
  const http::TestServer node(http::Answering(503, "busy"));
  const auto client = Client::New(node.url());
  EXPECT_TRUE(client->SetDown(true));
  EXPECT_FALSE(client->SetDown(true));
  EXPECT_THAT([&] { client->ListSessions(Patiently(), {}); }, ThrowsSentinel(ErrNodeDown));
  EXPECT_THAT([&] { client->ListSessions(Patiently(), {}); }, ThrowsCode(Code::kUnavailable));
  EXPECT_THAT(node.requests(), IsEmpty());

  EXPECT_THAT([&] { client->Handshake(Patiently()); }, Not(ThrowsSentinel(ErrNodeDown)));
  EXPECT_THAT([&] { client->Handoff(Patiently(), "/bin/orvaned"); }, Not(ThrowsSentinel(ErrNodeDown)));
  const auto asked = node.requests();
  ASSERT_THAT(asked, SizeIs(2));
  EXPECT_EQ(asked[0].path, "/korvel.v0.EventService/Handshake");
  EXPECT_EQ(asked[1].path, "/korvel.v0.EventService/Handoff");

  EXPECT_TRUE(client->SetDown(false));
  EXPECT_THAT([&] { client->ListSessions(Patiently(), {}); }, Not(ThrowsSentinel(ErrNodeDown)));
  EXPECT_THAT(node.requests(), SizeIs(3));
}

}  // namespace
}  // namespace orvane::node
