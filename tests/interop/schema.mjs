// The API's descriptors, compiled from proto/ when this module is loaded.
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";

const path = (relative) => fileURLToPath(new URL(relative, import.meta.url));

// Runs buf in proto/ and returns what it printed.
export function buf(...args) {
  return execFileSync(process.execPath, [path("node_modules/@bufbuild/buf/bin/buf"), ...args], {
    cwd: path("../../proto"),
    env: { BUF_CACHE_DIR: path("node_modules/.cache/buf") },
  });
}

export const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, buf("build", "-o", "-")));

// service("SessionService")
export const service = (name) => registry.getService(`korvel.v0.${name}`);
