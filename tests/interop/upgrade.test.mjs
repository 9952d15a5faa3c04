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

// Each wait ends by then, so that a test that failed while its callers still call, as one that a client library's
// uncaught error failed at once, ends with what it saw rather than calling the stopped daemon for ever.
const kPatienceMs = 60_000;
let deadline;
const inTime = () => Date.now() < deadline;

// Until the next image serves.
async function upgrade() {
  const images = daemon.images();
  await daemon
    .client("EventService")
    .handoff({ binaryPath: `${process.env.ORVANE_BUILD_DIR}/bin/orvaned` }, { timeoutMs: kPatienceMs });
  while (daemon.images() === images) {
    if (!inTime()) throw new Error("the next image did not begin to serve");
    await sleep(10);
  }
}

// An attach on each transport, and on each a caller that lists the windows, one call after another, all through a
// handoff. What each saw is compared whole, so that a failure shows all of it.
test("a live upgrade ends each stream with unavailable and answers each call", async () => {
  deadline = Date.now() + kPatienceMs;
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
        for await (const chunk of sessions.attachSession({ sessionId: session.id }, { timeoutMs: kPatienceMs })) {
          if (Buffer.from(chunk.data).includes("ready")) ready();
        }
        return [name, "stream: ended without an error"];
      } catch (error) {
        return [name, `stream: ${codeOf(error)}`];
      } finally {
        ready();  // one that ended before it was ready says how
      }
    })();
  });
  const callers = clients.map(({ name, sessions }) =>
    (async () => {
      const seen = new Set();
      while (!upgraded && inTime()) {
        try {
          await sessions.listSessions({}, { timeoutMs: kPatienceMs });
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

  let ended;
  try {
    await Promise.all(attached);
    await upgrade();
    ended = await Promise.all(streams);
  } finally {
    upgraded = true;
  }
  const answered = await Promise.all(callers);
  assert.deepEqual(
    [...ended, ...answered].map(([name, saw]) => `${name} ${saw}`),
    [
      ...clients.map(({ name }) => `${name} stream: Unavailable`),
      ...clients.map(({ name }) => `${name} calls: OK`),
    ],
  );
});
