// The real agent programs, installed here from npm, driven through the built daemon against a scripted model on
// loopback, in a home of their own and an environment built from nothing.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";
import { service } from "../interop/schema.mjs";
import { USAGE, startModelServer } from "./model_server.mjs";

const modules = fileURLToPath(new URL("node_modules", import.meta.url));
const programs = {
  claude: `${modules}/@anthropic-ai/claude-code-linux-x64/claude`,
  codex: `${modules}/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex`,
  opencode: `${modules}/opencode-linux-x64/bin/opencode`,
  pi: `${modules}/@mariozechner/pi-coding-agent/dist/cli.js`,
};
const API_KEY = "sk-scripted-0123456789abcdefghij";

// Waits for `condition` to give something other than a false value, asking again every 100 ms.
async function until(what, condition, seconds = 60) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

function writeFile(path, text, mode = 0o600) {
  mkdirSync(path.slice(0, path.lastIndexOf("/")), { recursive: true });
  writeFileSync(path, text, { mode });
}

// The agents' settings: every one talks to `model` and nothing else (no updates, telemetry or downloads, should the
// tests run outside a namespace of their own), and asks no first-run questions.
function configureAgents(home, model, project) {
  const script = (name, lines) => writeFile(`${home}/bin/${name}`, `#!/bin/sh\n${lines.join("\n")}\n`, 0o700);
  script("login", ['shift; exec /bin/sh -c "$1"']);
  script("claude", [
    `export ANTHROPIC_BASE_URL=${model} ANTHROPIC_API_KEY=${API_KEY}`,
    "export DISABLE_TELEMETRY=1 DISABLE_ERROR_REPORTING=1 DISABLE_AUTOUPDATER=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
    `exec '${programs.claude}' "$@"`,
  ]);
  script("codex", [`export SCRIPTED_API_KEY=${API_KEY}`, `exec '${programs.codex}' "$@"`]);
  script("opencode", [
    "export OPENCODE_DISABLE_MODELS_FETCH=1 OPENCODE_DISABLE_AUTOUPDATE=1 OPENCODE_DISABLE_LSP_DOWNLOAD=1",
    `exec '${programs.opencode}' "$@"`,
  ]);

  script("pi", [
    "export PI_OFFLINE=1 PI_SKIP_VERSION_CHECK=1 PI_TELEMETRY=0",
    `exec '${process.execPath}' '${programs.pi}' "$@"`,
  ]);
  const piProvider = {
    baseUrl: `${model}/v1`,
    api: "openai-completions",
    apiKey: API_KEY,
    compat: { supportsDeveloperRole: false, supportsReasoningEffort: false },
    models: [{ id: "scripted" }],
  };
  writeFile(`${home}/.pi/agent/models.json`, JSON.stringify({ providers: { scripted: piProvider } }));
  writeFile(
    `${home}/.pi/agent/settings.json`,
    JSON.stringify({ defaultProvider: "scripted", defaultModel: "scripted" }),
  );

  const trusted = { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true, allowedTools: [] };
  writeFile(
    `${home}/.claude.json`,
    JSON.stringify({
      hasCompletedOnboarding: true,
      theme: "dark",
      bypassPermissionsModeAccepted: true,
      customApiKeyResponses: { approved: [API_KEY.slice(-20)], rejected: [] },
      projects: { [project]: trusted },
    }),
  );
  writeFile(`${home}/.claude/settings.json`, JSON.stringify({ autoUpdates: false }));
  writeFile(
    `${home}/.codex/config.toml`,
    [
      'model = "scripted"',
      'model_provider = "scripted"',
      "check_for_update_on_startup = false",
      "[model_providers.scripted]",
      'name = "scripted"',
      `base_url = "${model}/v1"`,
      'env_key = "SCRIPTED_API_KEY"',
      'wire_api = "responses"',
      `[projects."${project}"]`,
      'trust_level = "trusted"',
    ].join("\n"),
  );
  const provider = {
    npm: "@ai-sdk/openai-compatible",
    name: "Scripted",
    options: { baseURL: `${model}/v1`, apiKey: API_KEY },
    models: { scripted: { name: "Scripted" } },
  };
  writeFile(
    `${home}/.config/opencode/opencode.json`,
    JSON.stringify({
      model: "scripted/scripted",
      autoupdate: false,
      share: "disabled",
      provider: { scripted: provider },
    }),
  );
}

// The agents reach the model directly; a run through the cache proxy, and the usage statistics that it keeps, would
// set ORVANE_CACHE_PROXY here and check the model's requests and the hub's statistics after the tests below.
async function startHub(home) {
  const env = { HOME: home, PATH: `${home}/bin:/usr/bin:/bin`, SHELL: `${home}/bin/login`, ORVANE_CACHE_PROXY: "off" };
  const args = ["serve", "--foreground", "--listen", "127.0.0.1:0"];
  const daemon = spawn(`${process.env.ORVANE_BUILD_DIR}/bin/orvaned`, args, {
    env,
    stdio: ["ignore", "ignore", "pipe"],
  });
  const exited = once(daemon, "exit");
  const address = await new Promise((resolve, reject) => {
    createInterface(daemon.stderr).on("line", (line) => {
      const serving = line.match(/orvaned serving listen=(\S+)/);
      if (serving) resolve(serving[1]);
    });
    exited.then(() => reject(new Error("the daemon did not start")));
  });
  const transport = createConnectTransport({ baseUrl: `http://${address}`, httpVersion: "1.1" });
  return {
    client: (name) => createClient(service(name), transport),
    async stop() {
      daemon.kill();
      await exited;
    },
  };
}

const home = realpathSync(mkdtempSync(`${tmpdir()}/orvane-agents-`));
const project = `${home}/project`;
let model, hub, sessions, workspaces, automations, agents, spaceId;

before(async () => {
  for (const [name, path] of Object.entries(programs)) assert.ok(existsSync(path), `${name} is installed at ${path}`);
  mkdirSync(project);
  model = await startModelServer();
  configureAgents(home, model.url, project);
  hub = await startHub(home);
  sessions = hub.client("SessionService");
  workspaces = hub.client("WorkspaceService");
  automations = hub.client("AutomationService");
  agents = hub.client("AgentService");
  const created = await workspaces.createWorkspace({ profile: { name: "project", rootDir: project } });
  spaceId = created.workspaceId;
  assert.ok(spaceId, "the Space has an id");
});

after(async () => {
  await hub?.stop();
  model?.close();
  rmSync(home, { recursive: true, force: true });
});

const WINDOW_VIEW_CHAT = 2;
const isTurnEnd = ({ kind }) => kind.case === "turn" && kind.value.stopReason !== "";
const payloads = (events, kind) => events.filter((event) => event.kind.case === kind).map((event) => event.kind.value);
const textOf = (events) => payloads(events, "text").reduce((all, piece) => all + piece.text, "");

async function openChat(agent) {
  const created = await sessions.createSession({
    workspaceId: spaceId,
    cwd: project,
    chat: { argv: [agent] },
    view: WINDOW_VIEW_CHAT,
  });
  const sessionId = created.session.id;
  let fromOffset = 0n;
  const chat = {
    sessionId,
    // The events after those read before, up to the first that passes `last`.
    async read(last) {
      const events = [];
      const leave = new AbortController();
      for await (const event of sessions.attachChat({ sessionId, fromOffset }, { signal: leave.signal })) {
        events.push(event);
        fromOffset = event.offset;
        if (last(event)) break;
      }
      leave.abort();
      return events;
    },
    // Sends `text` and reads to the end of the turn, allowing every tool that asks.
    async say(text) {
      await sessions.sendChatMessage({ sessionId, text, attachments: [] });
      const events = [];
      for (;;) {
        const read = await chat.read((event) => isTurnEnd(event) || event.kind.case === "permissionRequest");
        events.push(...read);
        const last = read.at(-1);
        if (isTurnEnd(last)) return events;
        const { requestId, options } = last.kind.value;
        const allow = options.find((option) => /allow/i.test(option.optionId) || /allow|yes/i.test(option.name));
        assert.ok(allow, `an option that allows, among ${JSON.stringify(options)}`);
        await sessions.respondChatPermission({ sessionId, requestId, optionId: allow.optionId });
      }
    },
  };
  return chat;
}

test("a Claude Code chat asks for a tool's permission and uses the tool", async () => {
  const chat = await openChat("claude");
  const file = `${project}/from-claude.txt`;
  const input = JSON.stringify({ file_path: file, content: "written by the chat\n" });
  const events = await chat.say(`USE_TOOL Write ${input}`);
  const [asked] = payloads(events, "permissionRequest");
  assert.equal(payloads(events, "permissionRequest").length, 1, "the write asked once");
  assert.deepEqual(
    asked.options.map(({ optionId }) => optionId),
    ["allow_once", "allow_always", "reject_once"],
  );
  const diffs = payloads(events, "toolCall").flatMap((call) => call.contents.map((content) => content.kind.value));
  assert.ok(
    diffs.some((diff) => diff.path === file && diff.newText === "written by the chat\n"),
    "the chat shows the diff",
  );
  assert.equal(readFileSync(file, "utf8"), "written by the chat\n");
  assert.match(textOf(events), /^tool said: /);
  assert.equal(payloads(events, "turn").at(-1).stopReason, "end_turn");
  assert.match(textOf(await chat.say("and now q-chat-claude")), /scripted reply: q-chat-claude/);
});

test("a Claude Code chat calls a tool of the daemon's MCP server", async () => {
  const chat = await openChat("claude");
  const events = await chat.say("USE_TOOL mcp__orvane__automation_list {}");
  const calls = payloads(events, "toolCall");
  assert.ok(calls.length > 0, "a tool call was shown");
  // The daemon's own answer: this hub has no data from the app yet.
  assert.match(textOf(events), /^tool said: No data from Orvane yet/);
});

test("an opencode chat over ACP", async () => {
  const chat = await openChat("opencode");
  const events = await chat.say("hello q-chat-opencode");
  assert.match(textOf(events), /scripted reply: q-chat-opencode/);
  assert.equal(payloads(events, "turn").at(-1).stopReason, "end_turn");
});

const windowOf = async (id) =>
  (await sessions.listSessions({ workspaceId: spaceId })).sessions.find((window) => window.id === id);
const heard = (word) => model.requests.some((request) => request.raw.includes(word));
async function type(id, text) {
  await sessions.sendInput({ sessionId: id, data: new TextEncoder().encode(text) });
  await new Promise((resolve) => setTimeout(resolve, 300)); // an editor takes a pasted line and its Enter apart
  await sessions.sendInput({ sessionId: id, data: new TextEncoder().encode("\r") });
}
// Types `text` into a terminal window until the model hears it: typing before the prompt box is drawn may be lost.
async function prompt(id, text) {
  const word = text.match(/q-[\w-]+/)[0];
  await until(
    `the model to hear ${word}`,
    async () => {
      if (!heard(word)) await type(id, text);
      return until("an answer", () => heard(word), 5).catch(() => false);
    },
    90,
  );
}

test("a Claude Code window is followed and resumed when its Space opens again", async () => {
  const created = await sessions.createSession({
    workspaceId: spaceId,
    cwd: project,
    chat: { name: "coder", argv: ["claude"] },
    cols: 120,
    rows: 40,
  });
  const id = created.session.id;
  await prompt(id, "hello q-term-first");
  // The daemon hands the window its MCP server. The program names its tools to the model (it loads an MCP tool's
  // schema only when the model asks for it) and passes on the server's instructions.
  const offered = model.requests.find(
    (request) => request.raw.includes("q-term-first") && request.raw.includes('"tools"'),
  );
  assert.ok(offered.raw.includes("mcp__orvane__automation_list"), "the window offers the daemon's tools");
  assert.ok(offered.raw.includes("This window runs in Orvane"), "and the daemon's instructions");
  const followed = await until("the window's conversation, title and usage", async () => {
    const window = await windowOf(id);
    return window.agentSessionId && window.agentTitle && window.usage.some((usage) => usage.inputTokens > 0) && window;
  });
  assert.match(followed.agentSessionId, /^[0-9a-f-]{36}$/);
  assert.match(followed.agentTitle, /q-term-first/);
  const [usage] = followed.usage;
  assert.deepEqual(
    [usage.inputTokens, usage.outputTokens, usage.messages],
    [BigInt(USAGE.input), BigInt(USAGE.output), 1n],
  );

  await workspaces.closeWorkspace({ workspaceId: spaceId, killSessions: true });
  await workspaces.openWorkspace({ workspaceId: spaceId });
  const resumed = await until("the window again", async () => {
    const { sessions: windows } = await sessions.listSessions({ workspaceId: spaceId });
    return windows.find((window) => window.id !== id && window.argv.includes(followed.agentSessionId));
  });
  assert.deepEqual(resumed.argv.slice(-2), ["--resume", followed.agentSessionId]);
  // The resumed program sends the earlier conversation with the next prompt.
  await until(
    "the second prompt to reach the model with the first",
    async () => {
      const both = model.requests.some(
        (request) => request.raw.includes("q-term-second") && request.raw.includes("q-term-first"),
      );
      if (!both && !heard("q-term-second")) await type(resumed.id, "again q-term-second");
      return both || until("the model to hear it", () => heard("q-term-second"), 5).catch(() => false);
    },
    90,
  );
  assert.ok(
    model.requests.some((request) => request.raw.includes("q-term-second") && request.raw.includes("q-term-first")),
  );
});

test("a Pi window is followed", async () => {
  const created = await sessions.createSession({ workspaceId: spaceId, cwd: project, chat: { argv: ["pi"] } });
  await prompt(created.session.id, "hello q-term-pi");
  const followed = await until("the window's conversation and usage", async () => {
    const window = await windowOf(created.session.id);
    return window.agentSessionId && window.usage.length > 0 && window;
  });
  assert.match(followed.agentSessionId, /^[0-9a-f-]{36}$/);
  assert.deepEqual(
    followed.usage.map(({ model, inputTokens, outputTokens }) => ({ model, inputTokens, outputTokens })),
    [{ model: "scripted", inputTokens: BigInt(USAGE.input), outputTokens: BigInt(USAGE.output) }],
  );
});

test("a Codex window is followed", async () => {
  const created = await sessions.createSession({ workspaceId: spaceId, cwd: project, chat: { argv: ["codex"] } });
  await prompt(created.session.id, "hello q-term-codex");
  const followed = await until("the window's conversation", async () => {
    const window = await windowOf(created.session.id);
    return window.agentSessionId && window;
  });
  assert.match(followed.agentSessionId, /^[0-9a-f-]{36}$/);
  assert.ok(followed.transcriptPath.endsWith(`-${followed.agentSessionId}.jsonl`), followed.transcriptPath);
});

for (const agent of ["claude", "codex", "opencode"]) {
  test(`a headless run of ${agent}`, async () => {
    const spec = [
      `name: Run ${agent}`,
      `roles: {main: {agent: ${agent}}}`,
      `graph: {steps: {main: {agent: {role: main, prompt: please answer q-run-${agent}}}}}`,
    ].join("\n");
    const saved = await automations.saveAutomation({ automation: { workspaceId: spaceId, enabled: true, spec } });
    const started = await automations.runAutomation({ id: saved.automation.id });
    const run = await until(
      `the ${agent} run`,
      async () => {
        const { run } = await automations.getRun({ id: started.run.id });
        return run.finishedAtMs > 0n && run;
      },
      180,
    );
    assert.equal(run.reason, "", `the run ended well: ${run.errorKind}`);
    assert.match(run.resultText, new RegExp(`scripted reply: q-run-${agent}`));
    assert.notEqual(run.agentSessionId, "");
    assert.deepEqual([run.inputTokens, run.outputTokens], [BigInt(USAGE.input), BigInt(USAGE.output)]);
  });
}

test("history search finds what the agents were told", async () => {
  const plain = (snippet) => snippet.replace(/[\uE000\uE001]/g, "");
  const told = {
    "q-run-claude": "claude",
    "q-chat-claude": "claude",
    "q-run-codex": "codex",
    "q-term-first": "claude",
  };
  for (const [word, agent] of Object.entries(told)) {
    // The index is brought up to date by a search that finds it a minute old.
    await until(
      `a hit for ${word}`,
      async () => {
        const { hits } = await agents.searchAgentSessions({ query: word });
        return hits.some((hit) => hit.agent === agent && plain(hit.snippet).includes(word) && hit.sessionId !== "");
      },
      150,
    );
  }
});
