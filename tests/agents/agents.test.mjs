// The real agent programs, installed here from npm, driven through the built daemon against a scripted model on
// loopback, in a home of their own and an environment built from nothing.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:net";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { isDeepStrictEqual, promisify } from "node:util";
import { createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";
import { chatReader } from "../interop/daemon.mjs";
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
  // Claude Code goes the way that the daemon gives it, through its cache proxy; a window that it gave none would reach the
  // model directly, which the tests below would notice.
  script("claude", [
    `export ANTHROPIC_BASE_URL="\${ANTHROPIC_BASE_URL:-${model}}" ANTHROPIC_API_KEY=${API_KEY}`,
    "export DISABLE_TELEMETRY=1 DISABLE_ERROR_REPORTING=1 DISABLE_AUTOUPDATER=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
    // A call that the model refuses is tried again once, within seconds, rather than for minutes.
    "export CLAUDE_CODE_MAX_RETRIES=1",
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

// A loopback port that nothing listens on.
async function freePort() {
  const server = createServer().listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The hub, with its cache proxy on a free port in front of the model's upstream port.
async function startHub(home, upstream) {
  const env = {
    HOME: home,
    PATH: `${home}/bin:/usr/bin:/bin`,
    SHELL: `${home}/bin/login`,
    ORVANE_CACHE_PROXY_PORT: String(await freePort()),
    ORVANE_CACHE_PROXY_UPSTREAM: upstream,
  };
  const args = ["serve", "--foreground", "--listen", "127.0.0.1:0"];
  const daemon = spawn(`${process.env.ORVANE_BUILD_DIR}/bin/orvaned`, args, {
    env,
    stdio: ["ignore", "ignore", "pipe"],
  });
  const exited = once(daemon, "exit");
  const { address, proxy } = await new Promise((resolve, reject) => {
    let proxy;
    const seen = [];
    createInterface(daemon.stderr).on("line", (line) => {
      seen.push(line);
      const up = line.match(/cacheproxy: .* url=(\S+) upstream=(\S+)/);
      if (up) proxy = { url: up[1], upstream: up[2] };
      const serving = line.match(/orvaned serving listen=(\S+)/);
      if (serving && !proxy) reject(new Error(`the cache proxy did not start:\n${seen.join("\n")}`));
      if (serving) resolve({ address: serving[1], proxy });
    });
    exited.then(() => reject(new Error(`the daemon did not start:\n${seen.join("\n")}`)));
  });
  assert.equal(proxy.url, `http://127.0.0.1:${env.ORVANE_CACHE_PROXY_PORT}`);
  assert.equal(proxy.upstream, upstream);
  const transport = createConnectTransport({ baseUrl: `http://${address}`, httpVersion: "1.1" });
  return {
    proxy: proxy.url,
    client: (name) => createClient(service(name), transport),
    async stop() {
      daemon.kill();
      await exited;
    },
  };
}

const home = realpathSync(mkdtempSync(`${tmpdir()}/orvane-agents-`));
// Starts the hub in `home`, as it was left.
async function connect() {
  hub = await startHub(home, model.upstream);
  sessions = hub.client("SessionService");
  workspaces = hub.client("WorkspaceService");
  automations = hub.client("AutomationService");
  agents = hub.client("AgentService");
  stats = hub.client("StatsService");
}
const project = `${home}/project`;
let model, hub, sessions, workspaces, automations, agents, stats, spaceId;

before(async () => {
  for (const [name, path] of Object.entries(programs)) assert.ok(existsSync(path), `${name} is installed at ${path}`);
  mkdirSync(project);
  model = await startModelServer();
  configureAgents(home, model.url, project);
  await connect();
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
const CHAT_NOTICE_LEVEL_ERROR = 3;
const isTurnEnd = ({ kind }) => kind.case === "turn" && kind.value.stopReason !== "";
const payloads = (events, kind) => events.filter((event) => event.kind.case === kind).map((event) => event.kind.value);
// A withdrawn piece takes back the earlier pieces of its message, as an answer whose stream broke off is asked for again.
const textOf = (events) =>
  payloads(events, "text")
    .reduce((kept, piece) => (piece.withdrawn ? kept.filter((k) => k.messageId !== piece.messageId) : [...kept, piece]), [])
    .map((piece) => piece.text)
    .join("");

// The cache proxy's journal in the hub's data directory: one line for every call to the Messages API that it carried.
function journal() {
  const path = `${home}/.orvane/cacheproxy.jsonl`;
  const text = existsSync(path) ? readFileSync(path, "utf8") : "";
  return text
    .split("\n")
    .slice(0, -1) // a line still being written
    .map((line) => JSON.parse(line));
}
// The model's Messages calls in conversation `agentSessionId`.
const messagesCalls = (agentSessionId) =>
  model.requests.filter((request) => request.path === "/v1/messages" && request.raw.includes(agentSessionId));

// Every Messages call of Claude Code's conversation `agentSessionId` in window `windowId` came to the model through the
// cache proxy, with the program's own headers, and the proxy journalled each once, with the answer's usage.
const claudeWindows = []; // in the Space
async function throughProxy(windowId, agentSessionId) {
  claudeWindows.push(windowId);
  // The journal line of a call is written once its answer has gone back.
  const { calls, lines } = await until(`a journal line for each call of window ${windowId}`, () => {
    const calls = messagesCalls(agentSessionId);
    const lines = journal().filter((line) => line.window === windowId && line.session === agentSessionId);
    return calls.length > 0 && lines.length === calls.length && { calls, lines };
  });
  for (const call of calls) {
    assert.equal(call.via, "upstream", "the call came through the cache proxy");
    assert.equal(call.headers.host, new URL(model.upstream).host);
    assert.equal(call.headers["x-api-key"], API_KEY);
    assert.equal(call.headers["x-forwarded-for"], undefined);
  }
  for (const line of lines) {
    assert.equal(line.status, 200);
    assert.equal(line.parse_error, undefined);
    assert.ok(line.n_blocks > 0 && line.messages.length > 0, "the prompt was analysed");
    assert.deepEqual(
      [line.usage.input_tokens, line.usage.output_tokens, line.usage.cache_read_input_tokens],
      [USAGE.input, USAGE.output, 0],
    );
    assert.match(line.usage.stop_reason, /^(end_turn|tool_use)$/);
  }
  return lines;
}

// The model's answers so far to calls that offered tools: those of a turn, not a title's or a summary's.
const answered = () => model.requests.filter((request) => request.raw.includes('"tools"')).length;
const turnUsage = (events) => payloads(events, "turn").at(-1).usage;
// A turn's usage is what the model served it: `calls` answers of the scripted figures.
function assertServed(usage, calls, what) {
  assert.deepEqual(
    [usage?.inputTokens, usage?.outputTokens, usage?.messages],
    [BigInt(USAGE.input * calls), BigInt(USAGE.output * calls), BigInt(calls)],
    `${what}: the usage of ${calls} answers`,
  );
}

async function openChat(agent, agentSessionId = "") {
  const created = await sessions.createSession({
    workspaceId: spaceId,
    cwd: project,
    chat: { argv: [agent] },
    view: WINDOW_VIEW_CHAT,
    agentSessionId,
  });
  const sessionId = created.session.id;
  const chat = {
    sessionId,
    read: chatReader(sessions, sessionId),
    // Sends `text` and reads to the end of the turn, allowing every tool that asks.
    // What the turn of `text` shows: a reopened conversation's log begins with the turns before, which end too.
    async say(text) {
      await sessions.sendChatMessage({ sessionId, text, attachments: [] });
      const events = [];
      let asked = false;
      for (;;) {
        const read = await chat.read((event) => {
          asked ||= event.kind.case === "userMessage" && event.kind.value.text === text;
          if (asked) events.push(event);
          return asked && (isTurnEnd(event) || event.kind.case === "permissionRequest");
        });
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
  const before = answered();
  const events = await chat.say(`USE_TOOL Write ${input}`);
  assert.equal(answered() - before, 2, "the tool's call and the answer");
  assertServed(turnUsage(events), 2, "the turn with a tool");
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
  const second = await chat.say("and now q-chat-claude");
  assert.match(textOf(second), /scripted reply: q-chat-claude/);
  assertServed(turnUsage(second), 1, "a turn that only answers");
  // A second tool call in the same conversation.
  const again = await chat.say(`USE_TOOL Read ${JSON.stringify({ file_path: file })}`);
  assert.match(textOf(again), /^tool said: .*written by the chat/s);
  assertServed(turnUsage(again), 2, "the second turn with a tool");

  const { agentSessionId } = await windowOf(chat.sessionId);
  const lines = await throughProxy(chat.sessionId, agentSessionId);
  const stops = lines.map((line) => line.usage.stop_reason);
  assert.ok(stops.includes("tool_use") && stops.includes("end_turn"), `the tool's call and the answers: ${stops}`);
  // Each call after the first only adds to the prompt of the one before, which the proxy's analysis sees.
  const [first, ...later] = lines;
  assert.deepEqual([first.first_changed, first.prev_blocks], [-1, 0]);
  for (const line of later) assert.ok(line.first_changed === line.prev_blocks && line.n_blocks > line.prev_blocks);
  assert.ok(
    lines.some(({ composition }) => composition.tool_use?.Write > 0 && composition.tool_result?.Write > 0),
    "the prompt's make-up counts the tool's call and its result",
  );
});

test("a Claude Code chat calls a tool of the daemon's MCP server", async () => {
  const chat = await openChat("claude");
  const events = await chat.say("USE_TOOL mcp__orvane__automation_list {}");
  const calls = payloads(events, "toolCall");
  assert.ok(calls.length > 0, "a tool call was shown");
  // The daemon's own answer: this hub has no data from the app yet.
  assert.match(textOf(events), /^tool said: No data from Orvane yet/);
  await throughProxy(chat.sessionId, (await windowOf(chat.sessionId)).agentSessionId);
});

test("an opencode chat over ACP takes several turns with tools", async () => {
  const chat = await openChat("opencode");
  const file = `${project}/for-opencode.txt`;
  writeFileSync(file, "read by opencode\n");
  for (const turn of [1, 2]) {
    const before = answered();
    const events = await chat.say(`USE_TOOL read ${JSON.stringify({ filePath: file })}`);
    assert.match(textOf(events), /^tool said: .*read by opencode/s, `turn ${turn}`);
    assert.ok(payloads(events, "toolCall").length > 0, "the tool call was shown");
    assert.equal(answered() - before, 2, "the tool's call and the answer");
    assertServed(turnUsage(events), 2, `tool turn ${turn}`);
  }
  const events = await chat.say("hello q-chat-opencode");
  assert.match(textOf(events), /scripted reply: q-chat-opencode$/);
  assert.equal(payloads(events, "turn").at(-1).stopReason, "end_turn");
  assertServed(turnUsage(events), 1, "a turn that only answers");
});

// opencode tries a failing model again for about a minute, then gives up on the turn.
test("an opencode chat whose model fails or is down ends the turn with an error that it shows", async () => {
  const chat = await openChat("opencode");
  for (const how of [500, "down"]) {
    model.fail(how);
    const events = await chat.say(`hello q-failing-${how}`).finally(() => model.fail());
    const end = payloads(events, "turn").at(-1);
    assert.equal(end.stopReason, "error", `${how}: the turn failed`);
    assert.notEqual(end.error, "", `${how}: and says why`);
    const notices = payloads(events, "notice").filter((notice) => notice.level === CHAT_NOTICE_LEVEL_ERROR);
    assert.equal(notices.length, 1, `${how}: the chat shows why, once`);
    assert.match(notices[0].text, /^opencode: .*(scripted failure 500|connect)/i, `${how}: in opencode's words`);
  }
  const events = await chat.say("and now q-failing-over");
  assert.match(textOf(events), /^scripted reply: .*q-failing-over$/, "the chat goes on once the model answers");
});

// Saves `spec` in the test's Space, runs it, and waits for the run's end.
async function runToItsEnd(what, spec) {
  const saved = await automations.saveAutomation({ automation: { workspaceId: spaceId, enabled: true, spec } });
  const started = await automations.runAutomation({ id: saved.automation.id });
  return until(
    what,
    async () => {
      const { run } = await automations.getRun({ id: started.run.id });
      return run.finishedAtMs > 0n && run;
    },
    180,
  );
}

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
  // schema only when the model asks for it) and passes on the server's instructions. It connects to the server while
  // the prompt box already takes input, and a prompt that leaves before that offers neither: then the window is asked
  // again, until a request of its conversation offers them.
  let again = 0;
  const offered = await until(
    "a request that offers the daemon's tools",
    async () => {
      const found = model.requests.find(
        (request) => request.raw.includes("q-term-first") && request.raw.includes("mcp__orvane__automation_list"),
      );
      if (!found) await prompt(id, `and again q-term-again-${++again}`);
      return found;
    },
    180,
  );
  assert.ok(offered.raw.includes('"tools"'), "the window names tools to the model");
  assert.ok(offered.raw.includes("This window runs in Orvane"), "and the daemon's instructions");
  // Each answer of the model counts once.
  const followed = await until("the window's conversation, title and usage", async () => {
    const window = await windowOf(id);
    const calls = window.agentSessionId ? BigInt(messagesCalls(window.agentSessionId).length) : 0n;
    const counted = calls > 0n && window.usage.some((usage) => usage.messages === calls);
    return window.agentTitle && counted && window;
  });
  assert.match(followed.agentSessionId, /^[0-9a-f-]{36}$/);
  assert.match(followed.agentTitle, /q-term-first/);
  const [usage] = followed.usage;
  assert.deepEqual(
    [usage.inputTokens, usage.outputTokens],
    [BigInt(USAGE.input) * usage.messages, BigInt(USAGE.output) * usage.messages],
  );
  await throughProxy(id, followed.agentSessionId);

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
  // The window saved as going through the cache proxy does so again.
  const second = await until("the resumed window's journal line", () =>
    journal().find((line) => line.window === resumed.id && line.status === 200 && line.usage),
  );
  assert.deepEqual([second.usage.input_tokens, second.usage.output_tokens], [USAGE.input, USAGE.output]);
  assert.ok(
    model.requests
      .filter((request) => request.raw.includes("q-term-second"))
      .every((request) => request.via === "upstream"),
    "the resumed window's calls came through the cache proxy",
  );
});

test("a Pi window is followed through turns with a tool", async () => {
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
  writeFileSync(`${project}/for-pi.txt`, "read by pi\n");
  await prompt(created.session.id, `q-term-pi-tool USE_TOOL read ${JSON.stringify({ path: `${project}/for-pi.txt` })}`);
  // Every call of the conversation carries its first prompt; each was answered with the scripted figures.
  const calls = () => model.requests.filter((r) => r.raw.includes("q-term-pi") && r.raw.includes('"tools"')).length;
  await until("the tool's result to reach the model", () =>
    model.requests.some((request) => request.raw.includes("q-term-pi-tool") && request.raw.includes("read by pi")),
  );
  const [usage] = await until("the window's usage of every answer", async () => {
    const { usage } = await windowOf(created.session.id);
    return usage.length === 1 && usage[0].messages === BigInt(calls()) && usage;
  });
  assert.equal(calls(), 3, "an answer, the tool's call and the answer after it");
  assert.deepEqual([usage.inputTokens, usage.outputTokens], [BigInt(USAGE.input * 3), BigInt(USAGE.output * 3)]);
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

test("opencode windows started at once in one folder each keep their own conversation", async () => {
  const firsts = ["q-term-opencode-one", "q-term-opencode-two"];
  const created = await Promise.all(
    firsts.map((name) => sessions.createSession({ workspaceId: spaceId, cwd: project, chat: { name, argv: ["opencode"] } })),
  );
  const ids = created.map(({ session }) => session.id);
  await Promise.all(ids.map((id, i) => prompt(id, `hello ${firsts[i]}`)));
  const conversations = await until("each window's conversation", async () => {
    const windows = await Promise.all(ids.map(windowOf));
    return windows.every((window) => window.agentSessionId) && windows.map((window) => window.agentSessionId);
  });
  for (const id of conversations) assert.match(id, /^ses_/);
  assert.notEqual(conversations[0], conversations[1], "two windows, two conversations");

  // Opened again, each goes on with the conversation that it began.
  await workspaces.closeWorkspace({ workspaceId: spaceId, killSessions: true });
  const { chats } = await workspaces.openWorkspace({ workspaceId: spaceId });
  for (const [i, name] of firsts.entries()) {
    const { session } = chats.find((chat) => chat.chatName === name);
    assert.deepEqual(session.argv.slice(-2), ["--session", conversations[i]], `${name} is opened in its own`);
    await prompt(session.id, `and then q-term-opencode-again-${i}`);
    const later = model.requests.filter((request) => request.raw.includes(`q-term-opencode-again-${i}`));
    assert.ok(
      later.every((request) => request.raw.includes(name) && !request.raw.includes(firsts[1 - i])),
      `${name} went on with its own conversation`,
    );
    await sessions.killSession({ sessionId: session.id });
  }
});

for (const agent of ["claude", "codex", "opencode"]) {
  test(`a headless run of ${agent}`, async () => {
    const spec = [
      `name: Run ${agent}`,
      `roles: {main: {agent: ${agent}}}`,
      `graph: {steps: {main: {agent: {role: main, prompt: please answer q-run-${agent}}}}}`,
    ].join("\n");
    const run = await runToItsEnd(`the ${agent} run`, spec);
    assert.equal(run.reason, "", `the run ended well: ${run.errorKind}`);
    assert.match(run.resultText, new RegExp(`scripted reply: q-run-${agent}`));
    assert.notEqual(run.agentSessionId, "");
    assert.deepEqual([run.inputTokens, run.outputTokens], [BigInt(USAGE.input), BigInt(USAGE.output)]);
  });
}

test("a claude run that its model keeps refusing for its rate says so, and is tried as often as its step asks", async () => {
  const spec = [
    "name: Refused claude",
    "roles: {main: {agent: claude}}",
    "graph:",
    "  steps:",
    "    main:",
    "      agent: {role: main, prompt: please answer q-refused-claude}",
    "      retry: {max_attempts: 2, backoff_seconds: 1}",
  ].join("\n");
  model.fail(429);
  try {
    const saved = await automations.saveAutomation({ automation: { workspaceId: spaceId, enabled: true, spec } });
    await automations.runAutomation({ id: saved.automation.id });
    const ended = async () => {
      const { runs } = await automations.listRuns({ automationId: saved.automation.id });
      return runs.length > 0 && runs.every((run) => run.finishedAtMs > 0n) && runs;
    };
    const runs = await until("the run and its retry to end", async () => (await ended())?.length === 2 && ended(), 240);
    const first = runs.find((run) => run.retryOf === "");
    const retry = runs.find((run) => run.retryOf === first?.id);
    assert.ok(first && retry, `a run and its retry: ${runs.map((run) => [run.id, run.retryOf])}`);
    for (const run of [first, retry]) {
      assert.equal(run.errorKind, "infra", "a refusal for the rate passes as a network failure does");
      assert.match(run.reason, /^API Error: .*429/, "in the agent's own words");
    }
    assert.match(first.reason, / — rate limit, retry 2 at \d\d:\d\d$/);
    assert.doesNotMatch(retry.reason, /retry/, "the step asked for two attempts");
    const { runs: after } = await automations.listRuns({ automationId: saved.automation.id });
    assert.equal(after.length, 2, "and no third");
  } finally {
    model.fail();
  }
});

test("a Codex step that goes on with the conversation of the step before counts what it cost", async () => {
  const first = `q-step-one USE_TOOL exec_command ${JSON.stringify({ cmd: "echo from-codex" })}`;
  const spec = [
    "name: Two steps of codex",
    "roles: {main: {agent: codex}}",
    "graph:",
    "  steps:",
    `    first: {agent: {role: main, prompt: '${first}'}, next: second}`,
    "    second: {agent: {role: main, prompt: and then q-step-two}}",
  ].join("\n");
  const before = answered();
  const run = await runToItsEnd("the two-step run", spec);
  assert.equal(run.reason, "", `the run ended well: ${run.errorKind}`);
  assert.equal(answered() - before, 3, "the tool's call and the answer of the first step, and the second's answer");
  const prompts = model.requests.filter((request) => request.raw.includes("q-step-two"));
  assert.ok(prompts.every((request) => request.raw.includes("q-step-one")), "the second step went on with the first");
  const steps = Object.fromEntries(run.steps.map((step) => [step.stepId, step]));
  for (const [id, calls] of [
    ["first", 2],
    ["second", 1],
  ]) {
    const { inputTokens, outputTokens } = steps[id];
    assert.deepEqual([inputTokens, outputTokens], [BigInt(USAGE.input * calls), BigInt(USAGE.output * calls)], id);
  }
  assert.deepEqual([run.inputTokens, run.outputTokens], [BigInt(USAGE.input * 3), BigInt(USAGE.output * 3)]);
});

for (const [agent, tool] of [
  ["claude", `USE_TOOL Bash ${JSON.stringify({ command: "echo from-claude", description: "echo" })}`],
  ["codex", `USE_TOOL exec_command ${JSON.stringify({ cmd: "echo from-codex" })}`],
]) {
  test(`a ${agent} step counts the tool that it called`, async () => {
    const spec = [
      `name: A tool of ${agent}`,
      `roles: {main: {agent: ${agent}}}`,
      "graph:",
      "  steps:",
      `    first: {agent: {role: main, prompt: 'q-tool-step-${agent} ${tool}'}, next: second}`,
      `    second: {agent: {role: main, prompt: and then q-tool-after-${agent}}}`,
    ].join("\n");
    const run = await runToItsEnd(`the ${agent} run`, spec);
    assert.equal(run.reason, "", `the run ended well: ${run.errorKind}`);
    const steps = Object.fromEntries(run.steps.map((step) => [step.stepId, step.toolCalls]));
    assert.deepEqual(steps, { first: 1, second: 0 });
  });
}

test("history search finds what the agents were told", async () => {
  const plain = (snippet) => snippet.replace(/[\uE000\uE001]/g, "");
  const told = {
    "q-run-claude": "claude",
    "q-chat-claude": "claude",
    "q-run-codex": "codex",
    "q-term-first": "claude",
    "q-term-pi": "pi",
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
    // A hyphenated word is found whole: no other conversation holds it.
    const { hits } = await agents.searchAgentSessions({ query: word });
    assert.ok(
      hits.every((hit) => plain(hit.snippet).includes(word)),
      `only what holds ${word}: ${hits.map((hit) => plain(hit.snippet))}`,
    );
  }
  // opencode keeps its conversations in its own database, which the index does not read.
  const { hits } = await agents.searchAgentSessions({ query: "q-chat-opencode" });
  assert.deepEqual(hits, [], "no other conversation holds a word that only opencode was told");
});

const run = promisify(execFile);
const tokens = (n) => n.toLocaleString("en-US");

test("the cache proxy's report and the hub's statistics count what Claude Code used", async () => {
  // A chat and a terminal window of its own, so that there is something to count when this test runs alone. What the
  // tests before it used is counted too.
  const chat = await openChat("claude");
  assert.match(textOf(await chat.say("count q-stats-claude")), /scripted reply: q-stats-claude/);
  await throughProxy(chat.sessionId, (await windowOf(chat.sessionId)).agentSessionId);
  await sessions.createSession({ workspaceId: spaceId, cwd: project, chat: { argv: ["sleep", "600"] } });
  const health = await fetch(`${hub.proxy}/w/any/health`);
  assert.deepEqual([health.status, await health.text()], [200, "ok"]);
  // Every Messages call that reached the upstream came through the proxy, which journalled each once.
  const lines = await until("a journal line for every call through the proxy", () => {
    const calls = model.requests.filter((request) => request.via === "upstream" && request.path === "/v1/messages");
    const lines = journal();
    return calls.length > 0 && lines.length === calls.length && lines;
  });
  const { stdout } = await run(
    `${process.env.ORVANE_BUILD_DIR}/bin/orvaned`,
    ["cacheproxy", "report", "--data-dir", `${home}/.orvane`],
    { env: { HOME: home, TZ: "UTC" } },
  );
  const windows = new Set(lines.map((line) => line.window).filter(Boolean));
  const conversations = new Set(lines.map((line) => line.session).filter(Boolean));
  assert.match(stdout, new RegExp(`запросов ${lines.length}, сессий ${conversations.size}, окон ${windows.size}\\n`));
  // The calls that the model refused for their rate, which the test of a refused run made, have no usage.
  const served = lines.filter((line) => line.status === 200).length;
  const refused = lines.length - served;
  assert.equal(lines.filter((line) => line.status === 429).length, refused, "every call answered or refused");
  assert.match(stdout, new RegExp(`статусы: 200×${served}${refused ? ` 429×${refused}` : ""}\\n`));
  assert.match(stdout, new RegExp(`вывод +${tokens(USAGE.output * served)} ток\\.`));
  assert.match(stdout, new RegExp(`ввод без кэша +${tokens(USAGE.input * served)} ток\\.`));
  assert.match(stdout, /чтение кэша +0 ток\./);

  // The hub counts each Claude Code window's usage from its transcript: the scripted figures for every answer.
  const usage = await until("the Claude Code windows in the statistics", async () => {
    const usage = await stats.getUsageStats({ workspaceId: spaceId });
    const claude = usage.windows.filter((window) => claudeWindows.includes(window.sessionId));
    return claude.length === claudeWindows.length && claude.every((window) => window.messages > 0n) && usage;
  });
  assert.equal(usage.timezone, "Local");
  assert.deepEqual(
    usage.periods.map((period) => period.window),
    [1, 2, 3, 4],
  );
  for (const window of usage.windows.filter(({ sessionId }) => claudeWindows.includes(sessionId))) {
    assert.equal(window.agent, "claude");
    const journalled = lines.filter((line) => line.window === window.sessionId).length;
    assert.ok(window.messages <= BigInt(journalled), "no answer counted that the proxy did not carry");
    assert.deepEqual(
      [window.newInput, window.output, window.cacheRead],
      [BigInt(USAGE.input) * window.messages, BigInt(USAGE.output) * window.messages, 0n],
    );
  }
  const all = usage.periods.at(-1);
  assert.equal(all.fromMs, 0n);
  const listed = usage.windows.reduce((sum, window) => sum + window.messages, 0n);
  assert.ok(all.messages >= listed && listed > 0n, `${all.messages} messages in all, ${listed} of listed windows`);
  assert.deepEqual(
    [all.input, all.output, all.newInput],
    [BigInt(USAGE.input) * all.messages, BigInt(USAGE.output) * all.messages, all.input + all.cacheWrite],
  );
  for (const period of usage.periods) assert.ok(period.fromMs <= period.toMs && period.messages <= all.messages);

  // In a zone of the client's: whole hours in its name, and the day from its midnight.
  const east = await stats.getUsageStats({ workspaceId: spaceId, tzOffsetMinutes: 330, hasTzOffset: true });
  assert.equal(east.timezone, "UTC+5");
  const [day] = east.periods;
  const offset = 330n * 60_000n;
  assert.equal(day.fromMs, ((day.toMs + offset) / 86_400_000n) * 86_400_000n - offset);

  // The machine's processes are sampled every few seconds: the chat above may be newer than the last sample.
  const host = await until("the Space's running windows in the machine's figures", async () => {
    const host = await stats.getHostStats({ workspaceId: spaceId });
    return host.sessions.length > 0 && host;
  });
  assert.equal(host.nodeId, "local");
  assert.ok(host.host.cpuCores > 0 && host.host.memTotal > 0n && host.host.diskTotal > 0n, "the machine's figures");
  assert.ok(host.host.daemonRss > 0n);
  const ids = host.sessions.map((window) => window.sessionId);
  assert.deepEqual(ids, [...ids].sort());
  for (const window of host.sessions) assert.ok(window.processes > 0 && window.rss > 0n, `window ${window.sessionId}`);
});

test("windows on one conversation, and a fork of it, each count the answers that their agents asked for", async () => {
  const open = async (argv, agentSessionId = "") => {
    const created = await sessions.createSession({ workspaceId: spaceId, cwd: project, chat: { argv }, agentSessionId });
    return created.session.id;
  };
  const parent = await open(["claude"]);
  await prompt(parent, "hello q-shared-parent q-figures-1001-101");
  const conversation = await until("the parent's conversation", async () => (await windowOf(parent))?.agentSessionId);
  // At once, a window on the same conversation and one on a fork of it.
  const twin = await open(["claude"], conversation);
  const fork = await open(["claude", "--resume", conversation, "--fork-session"]);
  await Promise.all([
    prompt(twin, "and q-shared-twin q-figures-2002-202"),
    prompt(fork, "and q-shared-fork q-figures-1122-132"),
  ]);
  const own = { [parent]: [1001n, 101n], [twin]: [2002n, 202n], [fork]: [1122n, 132n] };
  const listed = await until("each window's usage of its own answer", async () => {
    const windows = await Promise.all(Object.keys(own).map(windowOf));
    const settled = windows.every((window) => window.agentSessionId && window.usage.length > 0);
    return settled && Object.fromEntries(windows.map((window) => [window.id, window]));
  });
  assert.equal(listed[twin].agentSessionId, conversation, "the twin is on the parent's conversation");
  assert.notEqual(listed[fork].agentSessionId, conversation, "the fork is on a conversation of its own");
  assert.ok(listed[fork].transcriptPath.endsWith(`/${listed[fork].agentSessionId}.jsonl`), listed[fork].transcriptPath);
  const forked = model.requests.find((request) => request.raw.includes("q-shared-fork"));
  assert.ok(forked.raw.includes(listed[fork].agentSessionId), "the fork's calls name its conversation");
  // Each window's usage is its own answer's alone: once the figures settle, since an answer may still come in.
  const usageOf = (window) => window.usage.map((u) => [u.inputTokens, u.outputTokens, u.messages]);
  const expected = Object.fromEntries(Object.entries(own).map(([id, figures]) => [id, [[...figures, 1n]]]));
  let usage;
  await until(
    "every window's usage to be its own answer's",
    async () => {
      const windows = await Promise.all(Object.keys(own).map(windowOf));
      usage = Object.fromEntries(windows.map((window) => [window.id, usageOf(window)]));
      return isDeepStrictEqual(usage, expected);
    },
    30,
  ).catch(() => assert.deepEqual(usage, expected));
  // In the statistics too, though an answer's line is in two transcripts and three windows read them.
  const counted = await until("the statistics of the three windows", async () => {
    const windows = (await stats.getUsageStats({ workspaceId: spaceId })).windows.filter((w) => own[w.sessionId]);
    const messages = windows.reduce((sum, window) => sum + window.messages, 0n);
    return messages >= 3n && Object.fromEntries(windows.map((w) => [w.sessionId, [w.newInput, w.output, w.messages]]));
  });
  assert.deepEqual(counted, Object.fromEntries(Object.entries(own).map(([id, figures]) => [id, [...figures, 1n]])));
});

// What the cache proxy carried for window `windowId`, answer by answer: input and output tokens and the answers.
function carried(windowId) {
  const lines = journal().filter((line) => line.window === windowId && line.usage);
  const sum = (key) => lines.reduce((total, line) => total + BigInt(line.usage[key]), 0n);
  return [sum("input_tokens"), sum("output_tokens"), BigInt(lines.length)];
}
const notices = (events, pattern) => payloads(events, "notice").filter((notice) => pattern.test(notice.text));

test("a compacted Claude Code conversation counts what the compaction used, and its chat reopened after a turn in a terminal shows every turn", async () => {
  const chat = await openChat("claude");
  await chat.say("first q-compact-one q-figures-1001-101");
  // Claude Code asks the model for the summary with the command's words, which give its figures.
  const before = carried(chat.sessionId);
  const compaction = await chat.say("/compact q-figures-1047-57");
  assert.equal(notices(compaction, /^Conversation compacted/).length, 1, "the chat says that it compacted");
  // The command's turn counts the tokens of the summary's calls, as the window does from what its agent was served.
  const summary = turnUsage(compaction);
  const served = () => carried(chat.sessionId).slice(0, 2).map((count, i) => count - before[i]);
  await until(
    "the summary's calls in the journal",
    () => isDeepStrictEqual(served(), [summary.inputTokens, summary.outputTokens]),
    30,
  ).catch(() => assert.deepEqual(served(), [summary.inputTokens, summary.outputTokens]));
  assert.ok(summary.inputTokens > 0n, "the summary's calls are counted");
  await chat.say("then q-compact-two q-figures-1002-102");
  const { agentSessionId: conversation } = await windowOf(chat.sessionId);
  assert.ok(heard("q-figures-1047-57"), "the summary was asked for");
  // Every answer that the chat's agent was served counts once in its window's usage and in the statistics.
  const usageOf = async () => {
    const usage = (await windowOf(chat.sessionId)).usage;
    return usage.reduce(([i, o, n], u) => [i + u.inputTokens, o + u.outputTokens, n + u.messages], [0n, 0n, 0n]);
  };
  let listed;
  await until(
    "the chat's usage to count every answer that it was served",
    async () => isDeepStrictEqual((listed = await usageOf()), carried(chat.sessionId)),
    30,
  ).catch(() => assert.deepEqual(listed, carried(chat.sessionId)));
  let counted;
  await until(
    "the statistics to count every answer of the chat",
    async () => {
      const window = (await stats.getUsageStats({ workspaceId: spaceId })).windows.find(
        (w) => w.sessionId === chat.sessionId,
      );
      counted = window && [window.newInput, window.output, window.messages];
      return isDeepStrictEqual(counted, carried(chat.sessionId));
    },
    30,
  ).catch(() => assert.deepEqual(counted, carried(chat.sessionId)));
  await sessions.killSession({ sessionId: chat.sessionId });

  // A turn in a terminal window on the same conversation, after the compaction.
  const terminal = await sessions.createSession({
    workspaceId: spaceId,
    cwd: project,
    chat: { argv: ["claude"] },
    agentSessionId: conversation,
  });
  await prompt(terminal.session.id, "and q-compact-term");
  const { transcriptPath } = await until("the terminal's conversation", async () => {
    const window = await windowOf(terminal.session.id);
    return window?.transcriptPath && window;
  });
  await until("the terminal's answer in the transcript", () =>
    readFileSync(transcriptPath, "utf8").includes("scripted reply: q-compact-term"),
  );
  await sessions.killSession({ sessionId: terminal.session.id });

  // The chat opened again shows the conversation as the agent holds it: every turn, the terminal's too.
  const reopened = await openChat("claude", conversation);
  // Once its log is rebuilt, as a client that attached before would be sent away.
  const log = `${home}/.orvane/chats/claude/${conversation}.jsonl`;
  const settled = /Loaded |holds less than/;
  await until("the chat's log to be rebuilt", () => existsSync(log) && settled.test(readFileSync(log, "utf8")));
  const events = await reopened.read((event) => event.kind.case === "notice" && settled.test(event.kind.value.text));
  const messages = payloads(events, "userMessage").map((message) => message.text);
  // A terminal may have been typed to twice, before its prompt box was drawn.
  assert.deepEqual(
    messages.filter((text) => /q-compact-/.test(text)).map((text) => text.match(/q-compact-(one|two|term)/)[0]),
    ["q-compact-one", "q-compact-two", "q-compact-term"],
  );
  assert.deepEqual(notices(events, /holds less than/), [], "the agent's history holds the whole chat");
  assert.equal(notices(events, /^Conversation compacted/).length, 1, "the compaction is shown once");
  assert.match(textOf(await reopened.say("last q-compact-last")), /scripted reply: q-compact-last$/);
  await sessions.killSession({ sessionId: reopened.sessionId });
});

// Last, as it restarts the hub.
test("a chat reopened after a restart goes on with its conversation and counts only its own answers", async () => {
  const opened = {};
  for (const agent of ["claude", "opencode"]) {
    const chat = await openChat(agent);
    assert.match(textOf(await chat.say(`remember q-resume-${agent}`)), new RegExp(`q-resume-${agent}`));
    opened[agent] = await until(`${agent}'s conversation`, async () => (await windowOf(chat.sessionId))?.agentSessionId);
    await sessions.killSession({ sessionId: chat.sessionId });
  }
  // Terminal windows of the agents that have no chat view, reopened by their conversation's id.
  const terminals = {};
  for (const agent of ["codex", "pi"]) {
    const created = await sessions.createSession({ workspaceId: spaceId, cwd: project, chat: { argv: [agent] } });
    await prompt(created.session.id, `remember q-resume-${agent}`);
    terminals[agent] = await until(
      `${agent}'s conversation`,
      async () => (await windowOf(created.session.id))?.agentSessionId,
    );
    await sessions.killSession({ sessionId: created.session.id });
  }
  await hub.stop();
  await connect();
  for (const [agent, agentSessionId] of Object.entries(terminals)) {
    const created = await sessions.createSession({
      workspaceId: spaceId,
      cwd: project,
      chat: { argv: [agent] },
      agentSessionId,
    });
    const resume = { codex: ["resume", agentSessionId], pi: ["--session", agentSessionId] }[agent];
    assert.deepEqual(created.session.argv.slice(-2), resume, `${agent} is started on its conversation`);
    await prompt(created.session.id, `and then q-again-${agent}`);
    const later = model.requests.filter((request) => request.raw.includes(`q-again-${agent}`));
    assert.ok(
      later.length > 0 && later.every((request) => request.raw.includes(`q-resume-${agent}`)),
      `${agent} sent the earlier conversation with the next prompt`,
    );
    const window = await until(`${agent}'s conversation again`, async () => {
      const window = await windowOf(created.session.id);
      return window?.agentSessionId && window;
    });
    assert.equal(window.agentSessionId, agentSessionId, `${agent} went on with the same conversation`);
  }
  for (const [agent, agentSessionId] of Object.entries(opened)) {
    const chat = await openChat(agent, agentSessionId);
    const events = await chat.say(`and then q-again-${agent}`);
    assert.match(textOf(events), new RegExp(`scripted reply: q-again-${agent}$`));
    const prompt = model.requests.findLast((request) => request.raw.includes(`q-again-${agent}`));
    assert.ok(prompt.raw.includes(`q-resume-${agent}`), `${agent} sent the earlier conversation with the next prompt`);
    assertServed(turnUsage(events), 1, `${agent}'s turn after the restart`);
    const window = await windowOf(chat.sessionId);
    assert.equal(window.agentSessionId, agentSessionId, `${agent} went on with the same conversation`);
    if (agent === "claude") {
      // The window counts what was answered while it ran, not what the conversation held before.
      await until("the reopened window's usage", async () => (await windowOf(chat.sessionId)).usage.length > 0);
      const [usage] = (await windowOf(chat.sessionId)).usage;
      assert.deepEqual([usage.messages, usage.inputTokens], [1n, BigInt(USAGE.input)]);
    }
  }
});
