// What clients that nobody here wrote see of a live upgrade: each stream ends with unavailable, which says to attach
// again, and each call is answered, or says that it was not taken. A cut connection would say canceled or aborted,
// which a client takes for its own doing, and leave it to guess what was carried out.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import * as node from "@connectrpc/connect-node";
import { startDaemon } from "./daemon.mjs";
import { service } from "./schema.mjs";

const transports = {
  "Connect on HTTP/1.1": (baseUrl) => node.createConnectTransport({ baseUrl, httpVersion: "1.1" }),
  "Connect on HTTP/2": (baseUrl) => node.createConnectTransport({ baseUrl, httpVersion: "2" }),
  "gRPC-Web on HTTP/1.1": (baseUrl) => node.createGrpcWebTransport({ baseUrl, httpVersion: "1.1" }),
  "gRPC-Web on HTTP/2": (baseUrl) => node.createGrpcWebTransport({ baseUrl, httpVersion: "2" }),
  gRPC: (baseUrl) => node.createGrpcTransport({ baseUrl }),
};

let daemon;
before(async () => (daemon = await startDaemon()));
after(() => daemon.stop());

const codeOf = (error) => Code[ConnectError.from(error).code];

// Until the next image serves.
async function upgrade() {
  const images = daemon.images();
  await daemon.client("EventService").handoff({ binaryPath: `${process.env.ORVANE_BUILD_DIR}/bin/orvaned` });
  while (daemon.images() === images) await sleep(10);
}

// An attach on each transport, and on each a caller that lists the windows, one call after another, all through a
// handoff. What each saw is compared whole, so that a failure shows all of it.
test("a live upgrade ends each stream with unavailable and answers each call", async () => {
  const sessions = daemon.client("SessionService");
  const { session } = await sessions.createSession({ chat: { argv: ["sh", "-c", "echo ready; exec cat"] } });
  const clients = Object.entries(transports).map(([name, transport]) => {
    return { name, sessions: createClient(service("SessionService"), transport(daemon.url)) };
  });

  let upgraded = false;
  const attached = [];
  const streams = clients.map(({ name, sessions }) => {
    let ready;
    attached.push(new Promise((resolve) => (ready = resolve)));
    return (async () => {
      try {
        for await (const chunk of sessions.attachSession({ sessionId: session.id })) {
          if (Buffer.from(chunk.data).includes("ready")) ready();
        }
        return [name, "stream: ended without an error"];
      } catch (error) {
        return [name, `stream: ${codeOf(error)}`];
      }
    })();
  });
  const callers = clients.map(({ name, sessions }) =>
    (async () => {
      const seen = new Set();
      while (!upgraded) {
        try {
          await sessions.listSessions({});
          seen.add("OK");
        } catch (error) {
          // The calls that came after the GOAWAY, which the client's HTTP/2 library refuses for it, not all of
          // connect-node's transports as unavailable.
          const refused = ConnectError.from(error).message.includes("REFUSED_STREAM");
          seen.add(refused ? "refused beyond the GOAWAY" : `${codeOf(error)} (${ConnectError.from(error).message})`);
        }
      }
      seen.delete("refused beyond the GOAWAY");
      return [name, `calls: ${[...seen].sort().join(", ")}`];
    })(),
  );

  await Promise.all(attached);
  await upgrade();
  const ended = await Promise.all(streams);
  upgraded = true;
  const answered = await Promise.all(callers);
  assert.deepEqual(
    [...ended, ...answered].map(([name, saw]) => `${name} ${saw}`),
    [
      ...clients.map(({ name }) => `${name} stream: Unavailable`),
      ...clients.map(({ name }) => `${name} calls: OK`),
    ],
  );
});
