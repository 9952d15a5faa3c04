// An agent written on the Agent Client Protocol's own library, which checks every message that it is sent.
// A prompt names what it is to do; sessions are kept in its working directory.
import { randomUUID } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const { agent: served, client: called } = acp.methods;
const text = (text) => ({ type: "text", text });
let model = "small";
let cancel = () => {};

const configOptions = () => [
  {
    id: "model",
    name: "Model",
    category: "model",
    type: "select",
    currentValue: model,
    options: [{ group: "all", name: "All", options: ["small", "large"].map((value) => ({ value, name: value })) }],
  },
];

const history = (sessionId) => (existsSync(sessionId) ? JSON.parse(readFileSync(sessionId)) : []);

const scenes = {
  async edit({ update, say, ask }) {
    const toolCall = { toolCallId: "call", title: "Edit a.txt", kind: "edit", status: "pending" };
    await update({ sessionUpdate: "plan", entries: [{ content: "Edit", priority: "high", status: "in_progress" }] });
    await update({ sessionUpdate: "tool_call", ...toolCall });
    const { outcome } = await ask({ toolCall, options: [{ optionId: "yes", name: "Yes", kind: "allow_once" }] });
    if (outcome.outcome === "cancelled") return "cancelled";
    const content = [{ type: "diff", path: "/a.txt", oldText: "old", newText: "new" }];
    await update({ sessionUpdate: "tool_call_update", toolCallId: "call", status: "completed", content });
    await say(`chose ${outcome.optionId}`);
  },
  async hang({ say }) {
    const cancelled = new Promise((resolve) => (cancel = resolve));
    await say("hanging");
    await cancelled;
    return "cancelled";
  },
  async huge({ say }) {
    await say("x".repeat(17_000_000));
    await say("still here");
  },
  async fail() {
    throw new acp.RequestError(-32000, "No quota", "try tomorrow");
  },
  async die() {
    process.exit(5);
  },
};

acp
  .agent({ name: "test-agent" })
  .onRequest(served.initialize, () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: true },
  }))
  .onRequest(served.session.new, () => ({ sessionId: randomUUID(), configOptions: configOptions() }))
  .onRequest(served.session.load, async ({ params: { sessionId }, client }) => {
    for (const update of history(sessionId)) await client.notify(called.session.update, { sessionId, update });
    return { configOptions: configOptions() };
  })
  .onRequest(served.session.setConfigOption, ({ params }) => {
    if (!["small", "large"].includes(params.value)) throw acp.RequestError.invalidParams("no such model");
    model = params.value;
    return { configOptions: configOptions() };
  })
  .onNotification(served.session.cancel, () => cancel())
  .onRequest(served.session.prompt, async ({ params: { sessionId, prompt }, client }) => {
    const remember = (update) => writeFileSync(sessionId, JSON.stringify([...history(sessionId), update]));
    const update = (update) => (remember(update), client.notify(called.session.update, { sessionId, update }));
    const say = (words) => update({ sessionUpdate: "agent_message_chunk", content: text(words) });
    const ask = (request) => client.request(called.session.requestPermission, { sessionId, ...request });
    const echo = () => say(`${model}: ${prompt.map((block) => block.text ?? block.uri).join(" ")}`);

    remember({ sessionUpdate: "user_message_chunk", content: prompt[0] });
    return { stopReason: (await (scenes[prompt[0].text] ?? echo)({ update, say, ask })) ?? "end_turn" };
  })
  .connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
