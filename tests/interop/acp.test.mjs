// Chats through the API with an agent written on @agentclientprotocol/sdk.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";
import { Code } from "@connectrpc/connect";
import { chatReader, startDaemon } from "./daemon.mjs";

const agent = fileURLToPath(new URL("acp_agent.mjs", import.meta.url));
const daemon = await startDaemon({ opencode: `exec '${process.execPath}' '${agent}'` });
const sessions = daemon.client("SessionService");
after(() => daemon.stop());

const WINDOW_VIEW_CHAT = 2;
const isTurnEnd = ({ kind }) => kind.case === "turn" && kind.value.stopReason !== "";
const payloads = (events, kind) => events.filter((event) => event.kind.case === kind).map((event) => event.kind.value);
const textOf = (events) => payloads(events, "text").reduce((all, piece) => all + piece.text, "");

async function openChat(agentSessionId) {
  const created = await sessions.createSession({ chat: { argv: ["opencode"] }, view: WINDOW_VIEW_CHAT, agentSessionId });
  const sessionId = created.session.id;
  const chat = {
    sessionId,
    read: chatReader(sessions, sessionId),
    async say(text, last = isTurnEnd, attachments = []) {
      await sessions.sendChatMessage({ sessionId, text, attachments });
      return chat.read(last);
    },
    next: async (kind) => (await chat.read((event) => event.kind.case === kind)).at(-1).kind.value,
  };
  return chat;
}

test("a turn with a plan, a permission and a diff", async () => {
  const chat = await openChat();
  const asked = await chat.say("edit", (event) => event.kind.case === "permissionRequest");
  assert.equal(payloads(asked, "plan")[0].entries[0].content, "Edit");
  const { requestId, title } = asked.at(-1).kind.value;
  assert.equal(title, "Edit a.txt");
  const respond = (answer) => sessions.respondChatPermission({ sessionId: chat.sessionId, requestId, ...answer });
  await assert.rejects(respond({ answers: { a: "b" } }), /this agent does not take answers/);
  await respond({ optionId: "yes" });

  const events = await chat.read(isTurnEnd);
  assert.equal(payloads(events, "toolCall")[0].contents[0].kind.value.newText, "new");
  assert.equal(textOf(events), "chose yes");
});

test("cancelling a turn, also one that waits for a permission", async () => {
  const chat = await openChat();
  for (const [scene, kind] of Object.entries({ hang: "text", edit: "permissionRequest" })) {
    await chat.say(scene, (event) => event.kind.case === kind);
    await sessions.cancelChatTurn({ sessionId: chat.sessionId });
    assert.equal((await chat.next("turn")).stopReason, "cancelled");
  }
});

test("settings and attachments", async () => {
  const chat = await openChat();
  const [option] = (await chat.next("sessionInfo")).configOptions;
  assert.deepEqual(option.values.map(({ value }) => value), ["small", "large"]);
  const choose = (value) => sessions.setChatConfigOption({ sessionId: chat.sessionId, configId: "model", value });
  await assert.rejects(choose("huge"), { code: Code.InvalidArgument, message: /no such model/ });
  await choose("large");
  assert.equal((await chat.next("sessionInfo")).model, "large");
  assert.equal(textOf(await chat.say("see", isTurnEnd, ["/a b.png"])), "large: see file:///a%20b.png");
});

test("a line of 17 MB, an error and the agent's death", async () => {
  const chat = await openChat();
  assert.equal(textOf(await chat.say("huge")), "still here");
  const errorOf = async (scene) => (await chat.say(scene)).at(-1).kind.value.error;
  assert.equal(await errorOf("fail"), "acp: session/prompt: No quota: try tomorrow (code -32000)");
  assert.equal(await errorOf("die"), "agent exited with code 5");
});

test("a conversation without a log is imported from the agent", async () => {
  const first = await openChat();
  const [{ agentSessionId }] = payloads(await first.say("hello"), "sessionInfo");
  await sessions.killSession({ sessionId: first.sessionId });
  rmSync(`${daemon.home}/.orvane/chats/opencode/${agentSessionId}.jsonl`);

  const second = await openChat(agentSessionId);
  const imported = await second.read(isTurnEnd);
  assert.equal(payloads(imported, "userMessage")[0].text, "hello");
  assert.equal(textOf(imported), "small: hello");
  assert.match((await second.next("notice")).text, /^Loaded 2 messages from /);
});
