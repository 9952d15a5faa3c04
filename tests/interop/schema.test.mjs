import assert from "node:assert/strict";
import { test } from "node:test";
import { buf, registry } from "./schema.mjs";

test("buf lint finds nothing", () => {
  assert.equal(buf("lint").toString(), "");
});

test("every file declares what clients were built against", () => {
  const declared = {};
  for (const file of registry.files) {
    if (file.proto.package !== "korvel.v0") continue;
    const methods = file.services.flatMap((service) => service.methods);
    declared[file.name.split("/").pop()] = [file.messages, file.enums, file.services, methods].map((x) => x.length);
  }
  // Messages, enums, services, methods.
  assert.deepEqual(declared, {
    account: [8, 1, 1, 4],
    agent: [14, 1, 1, 5],
    automation: [99, 10, 2, 25],
    chat: [22, 9, 0, 0],
    common: [7, 6, 0, 0],
    event: [14, 1, 1, 5],
    model: [7, 1, 1, 3],
    session: [50, 2, 1, 21],
    stats: [14, 4, 1, 4],
    team: [28, 2, 1, 11],
    workspace: [27, 3, 1, 10],
  });
});
