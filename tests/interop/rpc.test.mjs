// Our RPC layer against @connectrpc/connect-node, in both directions.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { once } from "node:events";
import http2 from "node:http2";
import { createInterface } from "node:readline";
import { after, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { Code, createClient } from "@connectrpc/connect";
import * as node from "@connectrpc/connect-node";
import { startConnectServer } from "./connect_server.mjs";
import { service } from "./schema.mjs";

const driver = `${process.env.ORVANE_BUILD_DIR}/test-bin/rpc_driver`;
const server = spawn(driver, ["serve"], { env: {}, stdio: ["pipe", "pipe", "inherit"] });
const [baseUrl] = await once(createInterface(server.stdout), "line");

const transports = {
  "Connect on HTTP/1.1": (options) => node.createConnectTransport({ httpVersion: "1.1", ...options }),
  "Connect on HTTP/2": (options) => node.createConnectTransport({ httpVersion: "2", ...options }),
  "gRPC-Web on HTTP/1.1": (options) => node.createGrpcWebTransport({ httpVersion: "1.1", ...options }),
  "gRPC-Web on HTTP/2": (options) => node.createGrpcWebTransport({ httpVersion: "2", ...options }),
  gRPC: (options) => node.createGrpcTransport(options),
};

const connect = (transport, options) => createClient(service("SessionService"), transport({ baseUrl, ...options }));

// The scripted KillSession answers how many "hang" and "flood" calls are running.
async function untilRunning(client, count) {
  while ((await client.killSession({})).exitCode !== count) await sleep(5);
}

async function collect(stream, offsets = []) {
  for await (const chunk of stream) offsets.push(Number(chunk.offset));
  return offsets;
}

// Chunk `index` of the scripted window "varied-<seed>": text, then noise, of a size that changes from one to the next.
const variedSizes = [700, 1100, 5000, 33000, 1, 70000, 3000];
function variedChunk(seed, index) {
  const data = Buffer.alloc(variedSizes[index % variedSizes.length]);
  let noise = seed * 65537 + index + 1;
  for (let i = 0; i < data.length; i++) {
    if (2 * i < data.length) {
      data[i] = 97 + ((i + seed) % 7);
      continue;
    }
    noise ^= noise << 13;
    noise ^= noise >>> 17;
    noise ^= noise << 5;
    data[i] = noise & 0xff;
  }
  return data;
}

describe("our server", { timeout: 500_000 }, () => {
  after(() => server.stdin.end());

  for (const [protocol, transport] of Object.entries(transports)) {
    for (const useBinaryFormat of [true, false]) {
      describe(`${protocol}, ${useBinaryFormat ? "binary" : "JSON"}`, () => {
        const client = connect(transport, { useBinaryFormat, acceptCompression: [] });

        test("answers unary calls", async () => {
          assert.equal((await client.sendInput({ seq: 2n ** 63n })).appliedSeq, 2n ** 63n);
          assert.equal((await client.sendInput({})).appliedSeq, 0n);
          assert.equal((await client.listSessions({})).sessions[0].note, "a\ufffdb");
        });

        test("passes on every error code with its message", async () => {
          for (let code = 1; code <= 16; code++) {
            const path = `ошибка "${code}"\n100%`;
            await assert.rejects(client.relayHttp({ method: "fail", port: code, path }), { code, rawMessage: path });
          }
          await assert.rejects(collect(client.attachChat({})), {
            code: Code.Unimplemented,
            rawMessage: "korvel.v0.SessionService.AttachChat is not implemented",
          });
        });

        test("streams, and fails in mid-stream", async () => {
          assert.deepEqual(await collect(client.attachSession({})), []);
          assert.deepEqual(await collect(client.attachSession({ fromOffset: 500n })), [...Array(500).keys()]);
          const received = [];
          await assert.rejects(collect(client.attachSession({ sessionId: "fail", fromOffset: 2n }), received), {
            code: Code.DataLoss,
            rawMessage: "окно: 100% lost",
          });
          assert.deepEqual(received, [0, 1]);
        });

        test("speaks gzip both ways", async () => {
          const gzip = connect(transport, { useBinaryFormat, sendCompression: node.compressionGzip, compressMinBytes: 0 });
          const body = Buffer.from("orvane ".repeat(50_000));
          let encodings;
          const onHeader = (headers) => (encodings = [...headers].filter(([name]) => /(content|grpc)-encoding$/.test(name)));
          assert.ok(body.equals((await gzip.relayHttp({ body }, { onHeader })).body));
          assert.equal(encodings[0][1], "gzip");
          assert.deepEqual(await collect(gzip.attachSession({ fromOffset: 3n })), [0, 1, 2]);
        });

        test("inflates each compressed message of two streams at once to what was sent", async () => {
          const gzip = connect(transport, { useBinaryFormat, acceptCompression: [node.compressionGzip] });
          const count = 30;
          const receive = async (seed) => {
            const data = [];
            for await (const chunk of gzip.attachSession({ sessionId: `varied-${seed}`, fromOffset: BigInt(count) })) {
              data.push(Buffer.from(chunk.data));
            }
            return data;
          };
          const received = await Promise.all([receive(1), receive(2)]);
          for (const [i, data] of received.entries()) {
            assert.deepEqual(data, [...Array(count).keys()].map((index) => variedChunk(i + 1, index)));
          }
        });

        test("ends a call at its deadline", async () => {
          // Only the header, so that it is the server that gives up and not the client.
          const headers = protocol.startsWith("Connect") ? { "connect-timeout-ms": "30" } : { "grpc-timeout": "30m" };
          const expected = { code: Code.DeadlineExceeded };
          await assert.rejects(client.relayHttp({ method: "hang" }, { headers }), expected);
          await assert.rejects(collect(client.attachSession({ sessionId: "hang" }, { headers })), expected);
        });

        test("cancels the handler of a client that leaves", async () => {
          const leave = new AbortController();
          const { signal } = leave;
          const calls = [
            client.relayHttp({ method: "hang" }, { signal }),
            collect(client.attachSession({ sessionId: "hang", fromOffset: 1n }, { signal })),
          ].map((call) => assert.rejects(call, { code: Code.Canceled }));
          await untilRunning(client, 2);
          leave.abort();
          await Promise.all(calls);
          await untilRunning(client, 0);
        });
      });
    }

    test(`${protocol} carries a 90 MB message both ways, and refuses one of 100 MB`, async () => {
      const client = connect(transport, { acceptCompression: [] });
      const body = randomBytes(90 << 20);
      assert.ok(body.equals((await client.relayHttp({ body })).body));
      await assert.rejects(client.relayHttp({ body: randomBytes(100 << 20) }), {
        code: Code.ResourceExhausted,
        rawMessage: /is larger than the limit of 96 MiB$/,
      });
      assert.equal((await client.sendInput({ seq: 1n })).appliedSeq, 1n);
    });
  }

  test("a stalled HTTP/2 stream does not hold up its neighbours", async () => {
    const sessionManager = new node.Http2SessionManager(baseUrl);
    const client = connect(transports.gRPC, { sessionManager });
    const headers = { "content-type": "application/grpc" };
    const stalled = await sessionManager.request("POST", "/korvel.v0.SessionService/AttachSession", headers, {});
    stalled.pause().end(Buffer.from("\0\0\0\0\x07\x0a\x05flood"));
    while (stalled.readableLength < stalled.readableHighWaterMark) await sleep(5);

    const body = randomBytes(4 << 20);
    assert.ok(body.equals((await client.relayHttp({ body })).body));
    assert.equal((await collect(client.attachSession({ fromOffset: 1000n }))).length, 1000);
    await untilRunning(client, 1);
    stalled.close(http2.constants.NGHTTP2_CANCEL);
    await untilRunning(client, 0);
    sessionManager.abort();
  });
});

for (const compressMinBytes of [0, Infinity]) {
  test(`our client calls that library's server${compressMinBytes ? "" : ", which compresses"}`, async (t) => {
    const peer = await startConnectServer({ compressMinBytes });
    t.after(peer.stop);
    const call = async (method, request, timeout = "1m") => {
      const args = ["call", peer.url, method, JSON.stringify(request), timeout];
      return (await promisify(execFile)(driver, args, { env: {} })).stdout.trim().split("\n");
    };
    const chunks = ['{"data":"Y2h1bms="}', '{"offset":"1","data":"Y2h1bms="}'];

    assert.deepEqual(await call("RelayHttp", { body: "aGk=" }), ['{"body":"aGk="}']);
    assert.deepEqual(await call("RelayHttp", {}), ["{}"]);
    assert.deepEqual(await call("RelayHttp", { method: "fail", port: 9, path: "рано" }), ["error 9 рано"]);
    assert.deepEqual(await call("AttachSession", { fromOffset: 2 }), chunks);
    assert.deepEqual(await call("AttachSession", { sessionId: "fail", fromOffset: 2 }), [
      ...chunks,
      "error 15 окно: 100% lost",
    ]);
    assert.match((await call("RelayHttp", { method: "hang" }, "200ms"))[0], /^error 4 /);
  });
}
