// `orvaned mcp` against @modelcontextprotocol/sdk's client, and the `orvane` command inside and outside a window, both
// with a real daemon.
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { startDaemon } from "./daemon.mjs";

const orvaned = `${process.env.ORVANE_BUILD_DIR}/bin/orvaned`;
const orvane = `${process.env.ORVANE_BUILD_DIR}/bin/orvane`;

async function until(condition, what) {
  for (const deadline = Date.now() + 120_000; Date.now() < deadline; await sleep(50)) {
    const value = await condition();
    if (value) return value;
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Exit status, standard output and standard error of one run.
function run(program, args, { env, cwd, input = "" }) {
  return new Promise((resolve) => {
    const child = execFile(program, args, { env, cwd }, (error, stdout, stderr) =>
      resolve({ status: error ? error.code : 0, stdout, stderr }),
    );
    // A program may end before it has read its input, or without reading it at all.
    child.stdin.on("error", (error) => {
      if (error.code !== "EPIPE") throw error;
    });
    child.stdin.end(input);
  });
}

const text = (result) => result.content.map((part) => part.text).join("");

describe("agent tools", { timeout: 500_000 }, () => {
  let daemon, automations, project, space, window, env;

  before(async () => {
    daemon = await startDaemon();
    project = `${daemon.home}/project`;
    mkdirSync(project);
    execFileSync("git", ["init", "-q", project]);
    const workspaces = daemon.client("WorkspaceService");
    space = (await workspaces.createWorkspace({ profile: { name: "project", rootDir: project } })).workspaceId;
    const sessions = daemon.client("SessionService");
    window = (await sessions.createSession({ workspaceId: space, chat: { name: "w", argv: ["cat"] } })).session.id;
    automations = daemon.client("AutomationService");
    // What a window gives its tools, and nothing of this machine's own.
    env = {
      HOME: daemon.home,
      PATH: `${daemon.home}/bin:/usr/bin:/bin`,
      SHELL: "/bin/sh",
      USER: "tester",
      LOGNAME: "tester",
      TERM: "dumb",
      ORVANE_SESSION_ID: window,
      ORVANE_DATA_DIR: `${daemon.home}/.orvane`,
      ORVANE_WORKSPACE_ID: space,
      ORVANE_AUTOMATION_MCP: "1",
      ORVANE_HUB_URL: daemon.url,
    };
  });
  after(() => daemon?.stop());

  describe("the MCP server", () => {
    let client;
    before(async () => {
      client = new Client({ name: "interop", version: "1.0.0" });
      await client.connect(new StdioClientTransport({ command: orvaned, args: ["mcp"], env, stderr: "ignore" }));
    });
    after(() => client?.close());

    // A shell step always waits for the user, who approves it here.
    async function approved(name, command) {
      const spec = `name: ${name}\ngraph: {steps: {s: {shell: {run: '${command}'}}}}\noutput: reported by ${name}`;
      const proposed = await client.callTool({ name: "automation_propose", arguments: { spec } });
      assert.match(text(proposed), /waiting for the user's approval|disabled until the user approves/);
      const id = text(proposed).match(/\(([^)]+)\)/)[1];
      await automations.approveProposal({ id, enable: false });
      // The window reads the approval from its Space's snapshot.
      await until(async () => {
        const listed = await client.callTool({ name: "automation_list", arguments: {} });
        return !/pending/.test(text(listed)) && text(listed).includes(id);
      }, "the approval to reach the window");
      return id;
    }

    test("lists the tools that a window may use", async () => {
      const { tools } = await client.listTools();
      const names = tools.map((tool) => tool.name);
      assert.deepEqual(names, [
        "automation_propose",
        "automation_get",
        "automation_update",
        "automation_delete",
        "automation_list",
        "automation_status",
        "window_checkpoint",
        "automation_runs",
        "automation_result",
        "automation_run",
      ]);
      for (const tool of tools) {
        assert.equal(tool.inputSchema.type, "object", tool.name);
        assert.ok(tool.description.length > 20, tool.name);
      }
    });

    test("proposes, runs with progress and reads the result", async () => {
      const id = await approved("Echo", "echo hello");
      const progress = [];
      const ran = await client.callTool(
        { name: "automation_run", arguments: { automation_id: id } },
        undefined,
        { onprogress: (note) => progress.push(note), timeout: 300_000 },
      );
      assert.match(text(ran), /finished: succeeded/);
      assert.ok(progress.length > 0);
      assert.ok(progress.every((note, i) => note.progress > (progress[i - 1]?.progress ?? 0)));
      assert.ok(progress.every((note) => typeof note.message === "string" && note.message.length > 0));

      const runId = text(ran).match(/^Run (\S+) /)[1];
      const result = await client.callTool({ name: "automation_result", arguments: { run_id: runId } });
      assert.match(text(result), /reported by Echo/);
      const missing = await client.callTool({ name: "automation_result", arguments: { run_id: "no-such-run" } });
      assert.equal(missing.isError, true);
    });

    test("gives up a call that the client cancels and goes on", async () => {
      const id = await approved("Slow", "sleep 600");
      const abort = new AbortController();
      const call = client.callTool({ name: "automation_run", arguments: { automation_id: id } }, undefined, {
        signal: abort.signal,
        onprogress: () => abort.abort("enough"),
        timeout: 300_000,
      });
      await assert.rejects(call);
      const refused = await client.callTool({ name: "automation_get", arguments: { automation_id: "nope" } });
      assert.equal(refused.isError, true);
      await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }));
      assert.ok((await client.listTools()).tools.length > 0);
      const runs = await automations.listRuns({ automationId: id });
      for (const started of runs.runs) await automations.cancelRun({ id: started.id });
    });
  });

  test("the MCP server answers malformed and oversized lines and goes on", async () => {
    const server = spawn(orvaned, ["mcp"], { env, stdio: ["pipe", "pipe", "ignore"] });
    const lines = createInterface(server.stdout)[Symbol.asyncIterator]();
    server.stdin.write('{"id":1,"method":\n');
    server.stdin.write(`{"id":2,"method":"ping","padding":"${"x".repeat(4 * 1024 * 1024)}"}\n`);
    const call = { name: "automation_get", arguments: { automation_id: 7 } };
    server.stdin.write(`${JSON.stringify({ id: 3, method: "tools/call", params: call })}\n`);
    server.stdin.end('{"id":4,"method":"ping"}\n');
    const answers = [];
    for (let i = 0; i < 4; i++) answers.push(JSON.parse((await lines.next()).value));
    assert.deepEqual(answers[0].error, { code: -32700, message: "parse error" });
    assert.deepEqual(answers[1].error, { code: -32700, message: "parse error: message too large" });
    assert.equal(answers[2].result.isError, true);
    assert.match(answers[2].result.content[0].text, /^arguments: /);
    assert.deepEqual(answers[3], { jsonrpc: "2.0", id: 4, result: {} });
    const [status] = await once(server, "exit");
    assert.equal(status, 0);
  });

  describe("the orvane command", () => {
    test("run by a window's own program", async () => {
      const script = 'orvane checkpoint set inside; echo $? >~/inside; orvane bogus; echo $? >>~/inside; exec cat';
      const sessions = daemon.client("SessionService");
      const created = await sessions.createSession({ workspaceId: space, chat: { argv: ["sh", "-c", script] } });
      const exits = () => (existsSync(`${daemon.home}/inside`) ? readFileSync(`${daemon.home}/inside`, "utf8") : "");
      await until(() => exits().endsWith("\n") && exits().split("\n").length === 3, "the window's two commands");
      assert.equal(exits(), "0\n2\n");
      const own = { ...env, ORVANE_SESSION_ID: created.session.id };
      const shown = await run(orvane, ["checkpoint"], { env: own, cwd: project });
      assert.equal(shown.stdout, "set inside\n");
    });

    test("given a window's variables", async () => {
      const set = await run(orvane, ["checkpoint", "reproduced", "it"], { env, cwd: project });
      assert.equal(set.status, 0, set.stderr);
      assert.equal((await run(orvane, ["checkpoint"], { env, cwd: project })).stdout, "reproduced it\n");
      const listed = await run(orvane, ["automation", "list", "--json"], { env, cwd: project });
      assert.equal(listed.status, 0, listed.stderr);
      assert.equal(typeof JSON.parse(listed.stdout).synced, "boolean");
      // Cut at the limit, the blank would make it fit once trimmed.
      const prompt = `${"x".repeat(32 * 1024)} and more`;
      const long = await run(orvane, ["automation", "propose", "--name", "N", "--daily", "09:00", "-"], {
        env,
        cwd: project,
        input: prompt,
      });
      assert.equal(long.status, 1);
      assert.match(long.stderr, /^orvane automation propose: prompt is larger than 32 KB\n$/);
      const proposals = `${env.ORVANE_DATA_DIR}/sessions/${window}/proposals`;
      const waiting = existsSync(proposals) ? readdirSync(proposals).filter((name) => name.endsWith(".json")) : [];
      assert.deepEqual(waiting, []);
    });

    test("outside a window", async () => {
      const outside = { HOME: env.HOME, PATH: env.PATH, ORVANE_HUB_URL: daemon.url };
      const checkpoint = await run(orvane, ["checkpoint", "x"], { env: outside, cwd: project });
      assert.equal(checkpoint.status, 2);
      assert.match(checkpoint.stderr, /ORVANE_SESSION_ID is not set/);
      const listed = await run(orvane, ["automation", "list"], { env: outside, cwd: project });
      assert.equal(listed.status, 0, listed.stderr);
      const elsewhere = await run(orvane, ["automation", "list"], { env: outside, cwd: daemon.home });
      assert.equal(elsewhere.status, 1);
      assert.match(elsewhere.stderr, /no Orvane Space has/);
      const unknown = await run(orvaned, ["automation", "frobnicate"], { env: outside, cwd: project });
      assert.equal(unknown.status, 2);
      assert.match(unknown.stderr, /orvane automation frobnicate: unknown command "frobnicate"/);
      assert.equal((await run(orvane, [], { env: outside, cwd: project })).status, 2);
      const down = await run(orvane, ["automation", "list"], {
        env: { ...outside, ORVANE_HUB_URL: "http://127.0.0.1:1" },
        cwd: project,
      });
      assert.equal(down.status, 1);
      assert.match(down.stderr, /cannot reach Orvane at http:\/\/127\.0\.0\.1:1/);
    });
  });
});
