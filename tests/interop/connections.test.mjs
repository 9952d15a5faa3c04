// connect-node on HTTP/1.1 against the daemon's close of an idle connection: a call that the client sends on it just
// as it closes is lost on the wire, so the daemon says how long an idle connection stays, and the client lets go of it
// first.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { startDaemon } from "./daemon.mjs";

const kIdleMs = 2000;

let daemon;
before(async () => (daemon = await startDaemon({}, { ORVANE_API_IDLE_TIMEOUT: `${kIdleMs}ms` })));
after(() => daemon.stop());

test("no call is sent on an HTTP/1.1 connection as it closes for being idle", async () => {
  const events = daemon.client("EventService");
  const failures = [];
  // Each call after a pause about as long as the idle time, on either side of it.
  for (const early of [8, 6, 4, 3, 2, 1, 0, -1, -2, -4]) {
    await events.handshake({ clientProtocol: 1 });
    await sleep(kIdleMs - early);
    await events.handshake({ clientProtocol: 1 }).catch((error) => failures.push(`${early} ms early: ${error.message}`));
  }
  assert.deepEqual(failures, []);
});
