// The built daemon in a home of its own, with an environment built from nothing.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createInterface } from "node:readline";
import { createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";
import { service } from "./schema.mjs";

// `programs` maps names on its PATH to the bodies of shell scripts; `settings` are more variables of its environment.
export async function startDaemon(programs = {}, settings = {}) {
  const home = realpathSync(mkdtempSync(`${tmpdir()}/orvane-test-`));
  mkdirSync(`${home}/bin`);
  // The login shell reads no profile, which would put this machine's own programs on the PATH.
  for (const [name, body] of Object.entries({ login: 'shift; exec /bin/sh -c "$1"', ...programs })) {
    writeFileSync(`${home}/bin/${name}`, `#!/bin/sh\n${body}\n`, { mode: 0o700 });
  }
  const env = {
    HOME: home,
    PATH: `${home}/bin:/usr/bin:/bin`,
    SHELL: `${home}/bin/login`,
    ORVANE_CACHE_PROXY: "off",
    ...settings,
  };
  const args = ["serve", "--foreground", "--listen", "127.0.0.1:0"];
  const daemon = spawn(`${process.env.ORVANE_BUILD_DIR}/bin/orvaned`, args, { env, stdio: ["ignore", "ignore", "pipe"] });
  const exited = once(daemon, "exit");

  // Each image says so as it begins to serve, the first and those of each live upgrade.
  let images = 0;
  const address = await new Promise((resolve, reject) => {
    createInterface(daemon.stderr).on("line", (line) => {
      const serving = line.match(/orvaned serving listen=(\S+)/);
      if (serving) images += 1;
      if (serving) resolve(serving[1]);
    });
    exited.then(() => reject(new Error("the daemon did not start")));
  });
  const transport = createConnectTransport({ baseUrl: `http://${address}`, httpVersion: "1.1" });
  return {
    home,
    url: `http://${address}`,
    client: (name) => createClient(service(name), transport),
    images: () => images,
    async stop() {
      daemon.kill();
      await exited;
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Reads a chat's events from where the last read ended: each call returns the events up to the first that passes
// `last`.
export function chatReader(sessions, sessionId) {
  let fromOffset = 0n;
  return async (last) => {
    const events = [];
    const leave = new AbortController();
    for await (const event of sessions.attachChat({ sessionId, fromOffset }, { signal: leave.signal })) {
      events.push(event);
      fromOffset = event.offset;
      if (last(event)) break;
    }
    leave.abort();
    return events;
  };
}
