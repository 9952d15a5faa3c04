// rpc::ScriptedService (daemon/rpc/testing/) once more, on @connectrpc/connect-node.
// Run as a program, it prints its URL and serves until its standard input ends.
import { once } from "node:events";
import { createServer } from "node:http";
import { fileURLToPath } from "node:url";
import { Code, ConnectError } from "@connectrpc/connect";
import { connectNodeAdapter } from "@connectrpc/connect-node";
import { service } from "./schema.mjs";

const script = {
  sendInput: ({ seq }) => ({ appliedSeq: seq }),

  async relayHttp({ method, port, path, headers, body }, context) {
    if (method === "fail") throw new ConnectError(path, port);
    // Given up, by the deadline or the client, it says why rather than answer: a reply at the deadline would race the
    // client's own end of the call.
    if (method === "hang") {
      await once(context.signal, "abort");
      throw context.signal.reason;
    }
    return { headers, body };
  },

  async *attachSession({ sessionId, fromOffset }, context) {
    for (let offset = 0n; offset < fromOffset; offset++) yield { offset, data: Buffer.from("chunk") };
    if (sessionId === "fail") throw new ConnectError("окно: 100% lost", Code.DataLoss);
    if (sessionId === "hang") {
      await once(context.signal, "abort");
      throw context.signal.reason;
    }
  },
};

export async function startConnectServer(options = {}) {
  const routes = (router) => router.service(service("SessionService"), script);
  const server = createServer(connectNodeAdapter({ routes, ...options })).listen(0, "127.0.0.1");
  await once(server, "listening");
  return { url: `http://127.0.0.1:${server.address().port}`, stop: () => server.close().closeAllConnections() };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const server = await startConnectServer();
  console.log(server.url);
  process.stdin.resume().on("end", server.stop);
}
