// A scripted model on loopback. It speaks just enough of Anthropic's messages API (with SSE streaming) and of OpenAI's
// responses and chat completions APIs for the agent programs, and answers by a word in the user's last message:
//   "USE_TOOL <name> <json input>"  calls that tool once, then says "tool said: <its result>"
//   anything else                   is answered "scripted reply:" and the words of the message that begin "q-"
//   "q-figures-<in>-<out>"          reports those input and output tokens for the answers of that message
// and `fail` makes every call fail alike until it is called again with nothing: with an HTTP status, in the API's own
// form of an error, or "down", as a server that drops each connection unanswered.
// A request without tools (a title, a summary) gets a short plain text. Every other reply reports the same usage.
import { randomBytes } from "node:crypto";
import { createServer } from "node:http";
import { once } from "node:events";
import { appendFileSync } from "node:fs";

export const USAGE = { input: 11, output: 7 };

const textOf = (content) =>
  typeof content === "string"
    ? content
    : (content ?? [])
        .map((part) => part.text ?? part.content ?? "")
        .filter((text) => typeof text === "string")
        .join("");

// The turn to take, from the messages in a neutral form: [{ role, text, toolResult }], the model's own among them
// (role "assistant").
function decide(messages, hasTools) {
  if (!hasTools) return { text: "Scripted title" };
  const last = messages.at(-1) ?? { role: "user", text: "" };
  // The user's words since the model last spoke, which some agents send in several messages.
  const since = messages.slice(messages.findLastIndex((message) => message.role === "assistant") + 1);
  const text = since.map((message) => message.text).join("\n");
  const figures = text.match(/\bq-figures-(\d+)-(\d+)\b/);
  const usage = figures ? { input: Number(figures[1]), output: Number(figures[2]) } : USAGE;
  if (last.toolResult !== undefined) return { text: `tool said: ${last.toolResult.slice(0, 200)}`, usage: USAGE };
  // The last call asked for, on one line, so that a conversation may ask for any number.
  const call = [...text.matchAll(/USE_TOOL (\S+) (\{.*\})$/gm)].at(-1);
  if (call) return { tool: { name: call[1], input: JSON.parse(call[2]) }, usage };
  const words = [...new Set(text.match(/\bq-[\w-]+/g) ?? [])];
  return { text: `scripted reply: ${words.join(" ")}`, usage };
}

function anthropicMessages(body) {
  return body.messages.map((message) => {
    if (typeof message.content === "string") return { role: message.role, text: message.content };
    const result = message.content.find((part) => part.type === "tool_result");
    const texts = message.content.filter((part) => part.type === "text" && !part.text.startsWith("<system-reminder>"));
    return {
      role: message.role,
      text: texts.map((part) => part.text).join("\n"),
      toolResult: result ? textOf(result.content) : undefined,
    };
  });
}

// Unique across processes too: a conversation resumed against another model process keeps the ids of the first.
const idStem = randomBytes(6).toString("hex");
let ids = 0;
const nextId = (prefix) => `${prefix}_${idStem}${String(++ids).padStart(8, "0")}`;

function sse(response, events) {
  response.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  for (const [event, data] of events)
    response.write(`${event ? `event: ${event}\n` : ""}data: ${JSON.stringify(data)}\n\n`);
  response.end();
}

function anthropic(body, response) {
  const turn = decide(anthropicMessages(body), (body.tools ?? []).length > 0);
  const figures = turn.usage ?? USAGE;
  const usage = {
    input_tokens: figures.input,
    output_tokens: figures.output,
    cache_read_input_tokens: 0,
    cache_creation_input_tokens: 0,
  };
  const block = turn.tool
    ? { type: "tool_use", id: nextId("toolu"), name: turn.tool.name, input: turn.tool.input }
    : { type: "text", text: turn.text };
  const stop_reason = turn.tool ? "tool_use" : "end_turn";
  const message = { id: nextId("msg"), type: "message", role: "assistant", model: body.model, stop_sequence: null };
  if (!body.stream) {
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify({ ...message, content: [block], stop_reason, usage }));
    return;
  }
  const start = turn.tool ? { ...block, input: {} } : { type: "text", text: "" };
  const delta = turn.tool
    ? { type: "input_json_delta", partial_json: JSON.stringify(turn.tool.input) }
    : { type: "text_delta", text: turn.text };
  sse(response, [
    [
      "message_start",
      {
        type: "message_start",
        message: { ...message, content: [], stop_reason: null, usage: { ...usage, output_tokens: 1 } },
      },
    ],
    ["content_block_start", { type: "content_block_start", index: 0, content_block: start }],
    ["content_block_delta", { type: "content_block_delta", index: 0, delta }],
    ["content_block_stop", { type: "content_block_stop", index: 0 }],
    [
      "message_delta",
      { type: "message_delta", delta: { stop_reason, stop_sequence: null }, usage: { output_tokens: figures.output } },
    ],
    ["message_stop", { type: "message_stop" }],
  ]);
}

function responsesMessages(body) {
  const input = typeof body.input === "string" ? [{ role: "user", content: body.input }] : body.input;
  return input.flatMap((item) => {
    if (item.type === "function_call_output") {
      const output = typeof item.output === "string" ? item.output : JSON.stringify(item.output);
      return [{ role: "tool", text: "", toolResult: output }];
    }
    if (item.type === "function_call") return [{ role: "assistant", text: "" }];
    if (item.role === "user" || item.role === "assistant") return [{ role: item.role, text: textOf(item.content) }];
    return []; // instructions of the program's own
  });
}

function responses(body, response) {
  const turn = decide(responsesMessages(body), (body.tools ?? []).length > 0);
  const id = nextId("resp");
  const item = turn.tool
    ? {
        type: "function_call",
        id: nextId("fc"),
        call_id: nextId("call"),
        name: turn.tool.name,
        arguments: JSON.stringify(turn.tool.input),
        status: "completed",
      }
    : {
        type: "message",
        id: nextId("msg"),
        role: "assistant",
        status: "completed",
        content: [{ type: "output_text", text: turn.text, annotations: [] }],
      };
  const usage = {
    input_tokens: USAGE.input,
    input_tokens_details: { cached_tokens: 0 },
    output_tokens: USAGE.output,
    output_tokens_details: { reasoning_tokens: 0 },
    total_tokens: USAGE.input + USAGE.output,
  };
  const base = { id, object: "response", created_at: Math.floor(Date.now() / 1000), model: body.model };
  const events = [
    ["response.created", { type: "response.created", response: { ...base, status: "in_progress", output: [] } }],
    [
      "response.output_item.added",
      {
        type: "response.output_item.added",
        output_index: 0,
        item: turn.tool ? item : { ...item, status: "in_progress", content: [] },
      },
    ],
  ];
  if (!turn.tool) {
    events.push([
      "response.output_text.delta",
      { type: "response.output_text.delta", item_id: item.id, output_index: 0, content_index: 0, delta: turn.text },
    ]);
  }
  events.push(
    ["response.output_item.done", { type: "response.output_item.done", output_index: 0, item }],
    [
      "response.completed",
      { type: "response.completed", response: { ...base, status: "completed", output: [item], usage } },
    ],
  );
  sse(response, events);
}

function chatMessages(body) {
  return body.messages
    .filter((message) => ["user", "assistant", "tool"].includes(message.role))
    .map((message) =>
      message.role === "tool"
        ? { role: "tool", text: "", toolResult: textOf(message.content) }
        : { role: message.role, text: textOf(message.content) },
    );
}

function chatCompletions(body, response) {
  const turn = decide(chatMessages(body), (body.tools ?? []).length > 0);
  const base = {
    id: nextId("chatcmpl"),
    object: "chat.completion.chunk",
    created: Math.floor(Date.now() / 1000),
    model: body.model,
  };
  const usage = {
    prompt_tokens: USAGE.input,
    completion_tokens: USAGE.output,
    total_tokens: USAGE.input + USAGE.output,
  };
  const delta = turn.tool
    ? {
        role: "assistant",
        tool_calls: [
          {
            index: 0,
            id: nextId("call"),
            type: "function",
            function: { name: turn.tool.name, arguments: JSON.stringify(turn.tool.input) },
          },
        ],
      }
    : { role: "assistant", content: turn.text };
  const finish_reason = turn.tool ? "tool_calls" : "stop";
  if (!body.stream) {
    const message = {
      role: "assistant",
      content: turn.text ?? null,
      ...(turn.tool ? { tool_calls: delta.tool_calls.map(({ index, ...call }) => call) } : {}),
    };
    response.writeHead(200, { "content-type": "application/json" });
    response.end(
      JSON.stringify({ ...base, object: "chat.completion", choices: [{ index: 0, message, finish_reason }], usage }),
    );
    return;
  }
  response.writeHead(200, { "content-type": "text/event-stream" });
  for (const chunk of [
    { ...base, choices: [{ index: 0, delta, finish_reason: null }] },
    { ...base, choices: [{ index: 0, delta: {}, finish_reason }] },
    { ...base, choices: [], usage },
  ]) {
    response.write(`data: ${JSON.stringify(chunk)}\n\n`);
  }
  response.end("data: [DONE]\n\n");
}

// An error answer with `status`, in the form of the API that `path` belongs to.
function failure(path, status, response) {
  const anthropicType = { 429: "rate_limit_error", 529: "overloaded_error" }[status] ?? "api_error";
  const message = `scripted failure ${status}`;
  const body = path.endsWith("/messages")
    ? { type: "error", error: { type: anthropicType, message } }
    : { error: { message, type: status === 429 ? "rate_limit_exceeded" : "server_error", code: null } };
  response.writeHead(status, { "content-type": "application/json" }).end(JSON.stringify(body));
}

// Starts the server on two free loopback ports: `url`, which the agents are given, and `upstream`, which only the cache
// proxy is given. `requests` records of every call the port it came to (`via`: "direct" or "upstream"), its path,
// headers, model and body.
export async function startModelServer() {
  const requests = [];
  let failing;
  const handle = (via) => async (request, response) => {
    const chunks = [];
    for await (const chunk of request) chunks.push(chunk);
    const raw = Buffer.concat(chunks).toString();
    const path = request.url.split("?")[0];
    let body = {};
    try {
      body = raw ? JSON.parse(raw) : {};
    } catch {
      response.writeHead(400).end();
      return;
    }
    requests.push({ via, path, headers: request.headers, model: body.model, raw });
    if (process.env.MODEL_SERVER_LOG) appendFileSync(process.env.MODEL_SERVER_LOG, `${via} ${path} ${raw}\n`);
    if (failing === "down") {
      request.socket.destroy();
      return;
    }
    if (failing) {
      failure(path, failing, response);
      return;
    }
    try {
      if (path.endsWith("/messages/count_tokens")) {
        response
          .writeHead(200, { "content-type": "application/json" })
          .end(JSON.stringify({ input_tokens: USAGE.input }));
      } else if (path.endsWith("/messages")) {
        anthropic(body, response);
      } else if (path.endsWith("/responses")) {
        responses(body, response);
      } else if (path.endsWith("/chat/completions")) {
        chatCompletions(body, response);
      } else if (path.endsWith("/models")) {
        response
          .writeHead(200, { "content-type": "application/json" })
          .end(JSON.stringify({ object: "list", data: [] }));
      } else {
        response
          .writeHead(404, { "content-type": "application/json" })
          .end(JSON.stringify({ error: { message: `no ${path}` } }));
      }
    } catch (error) {
      if (!response.headersSent) response.writeHead(500);
      response.end(String(error));
    }
  };
  const listen = async (via) => {
    const server = createServer(handle(via));
    server.listen(0, "127.0.0.1");
    await once(server, "listening");
    return server;
  };
  const direct = await listen("direct");
  const upstream = await listen("upstream");
  const urlOf = (server) => `http://127.0.0.1:${server.address().port}`;
  return {
    url: urlOf(direct),
    upstream: urlOf(upstream),
    requests,
    fail(how) {
      failing = how;
    },
    close() {
      direct.close();
      upstream.close();
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const server = await startModelServer();
  console.log(server.url);
}
