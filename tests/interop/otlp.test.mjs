// The OTLP bodies of the analytics sender, decoded by OpenTelemetry's own protobuf code.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { test } from "node:test";
import { promisify } from "node:util";

const require = createRequire(import.meta.url);
const root = require("./node_modules/@opentelemetry/otlp-proto-exporter-base/build/src/generated/root.js");
const collector = root.opentelemetry.proto.collector;
const driver = `${process.env.ORVANE_BUILD_DIR}/test-bin/otlp_driver`;

const attributes = (list) => Object.fromEntries(list.map((kv) => [kv.key, kv.value.stringValue ?? Number(kv.value.intValue)]));

test("the collector reads our metrics and spans", async () => {
  const bodies = {};
  const server = createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      bodies[request.url] = Buffer.concat(chunks);
      assert.equal(request.headers["content-type"], "application/x-protobuf");
      response.end();
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  try {
    await promisify(execFile)(driver, [`http://127.0.0.1:${server.address().port}`], { env: {} });
  } finally {
    server.close();
  }

  const metrics = collector.metrics.v1.ExportMetricsServiceRequest.decode(bodies["/v1/metrics"]);
  const resource = metrics.resourceMetrics[0];
  assert.deepEqual(attributes(resource.resource.attributes), {
    "service.name": "orvaned",
    "install.id": "install-1",
    "service.version": "9.9.9",
  });
  const scope = resource.scopeMetrics[0];
  assert.equal(scope.scope.name, "orvane/analytics");
  assert.deepEqual(
    scope.metrics.map((m) => [m.name, Number(m.sum.dataPoints[0].asInt), m.sum.isMonotonic, m.sum.aggregationTemporality]),
    [
      ["mirel.token_usage.input", 11, true, 1],
      ["mirel.token_usage.output", 22, true, 1],
      ["mirel.token_usage.cache_read", 33, true, 1],
      ["mirel.token_usage.cache_write", 44, true, 1],
      ["mirel.token_usage.messages", 1, true, 1],
    ],
  );
  const point = scope.metrics[0].sum.dataPoints[0];
  assert.equal(BigInt(point.timeUnixNano.toString()), 1767614400123000000n);
  assert.deepEqual(attributes(point.attributes), {
    session_id: "w1",
    workspace_id: "ws",
    agent: "claude",
    model: "opus",
    "mirel.dedup_key": "w1|m1",
  });

  const traces = collector.trace.v1.ExportTraceServiceRequest.decode(bodies["/v1/traces"]);
  const spans = traces.resourceSpans[0].scopeSpans[0].spans;
  assert.deepEqual(spans.map((s) => s.name), ["mirel.command", "mirel.session_lifecycle"]);
  const [command, life] = spans;
  assert.equal(command.traceId.length, 16);
  assert.equal(command.spanId.length, 8);
  assert.notDeepEqual(Buffer.from(command.traceId), Buffer.from(life.traceId));
  assert.equal(command.status.code, 2);
  assert.equal(command.status.message, "exit 2");
  const commandAttributes = attributes(command.attributes);
  assert.equal(commandAttributes.command_bin, "python3");
  assert.equal(commandAttributes.duration_ms, 1500);
  assert.ok(!bodies["/v1/traces"].includes("private"), "no command text leaves");
  assert.equal(Number(BigInt(command.endTimeUnixNano.toString()) - BigInt(command.startTimeUnixNano.toString())), 1.5e9);
  assert.equal(attributes(life.attributes).turns, 3);
  assert.equal(life.status?.code ?? 0, 0);
});
