// The AI commands through the browser host, with the fake chat-completions
// peer of tests/peers on 127.0.0.1 as the service.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { sseChunk, startPeer } from "./lib/peers.mjs";
import { openEventStream, startTesthost } from "./lib/testhost.mjs";

const TIMEOUT = { timeout: 60_000 };
const KEY = "sk-e2e-0123456789abcdef";

describe("AI against a fake service", TIMEOUT, () => {
  let host, peer;
  before(async () => {
    peer = await startPeer("chat.mjs");
    host = await startTesthost({ env: { no_proxy: "127.0.0.1,localhost" } });
  });
  after(async () => {
    await host?.stop();
    await peer?.stop();
  });

  test("configuring a key gives direct mode; the key never reaches the page", async () => {
    let r = await host.ipc("ai_status");
    assert.equal(r.body.mode, "none", "no relay in this build and nothing configured");
    r = await host.ipc("ai_configure", { baseUrl: `${peer.url}/v1/`, apiKey: ` ${KEY} `, model: "main-m" });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.body.mode, "direct");
    assert.equal(r.body.hasKey, true);
    assert.equal(r.body.baseUrl, `${peer.url}/v1/`);
    assert.ok(!r.text.includes(KEY));
    const status = await host.ipc("ai_status");
    assert.deepEqual(status.body, r.body);
    const init = await host.ipc("window_init");
    assert.equal(init.status, 200);
    assert.ok(!init.text.includes(KEY), "window_init holds no key");
    assert.equal(init.body.settings["ai.model"], "main-m");
    assert.ok((await readFile(path.join(host.dataDir, "state.json"), "utf8")).includes(KEY));
  });

  test("a refused base URL is refused with nothing stored", async () => {
    const state = await readFile(path.join(host.dataDir, "state.json"), "utf8");
    const r = await host.ipc("ai_configure", { baseUrl: "http://example.com/v1", apiKey: "sk-other", model: "x" });
    assert.equal(r.status, 400);
    assert.match(r.body, /^服务地址只支持 https，或本机\/局域网 IP 的 http/);
    assert.equal(await readFile(path.join(host.dataDir, "state.json"), "utf8"), state);
    assert.equal((await host.ipc("ai_status")).body.model, "main-m");
  });

  test("a rewrite streams its chunks to the calling window and replies with their join", async () => {
    await peer.reset();
    const pieces = ["改写", "后的", "文字😀"];
    await peer.script("POST /v1/chat/completions", [
      { writes: [...pieces.map((p) => sseChunk(p, 20)), { text: "data: [DONE]\n\n" }] },
    ]);
    const events = await openEventStream(host, "doc-0");
    try {
      const reply = host.ipc("ai_rewrite", { text: "原文\ud800", instruction: "润色", requestId: "rw-1" });
      // Deltas that come close together may travel as one event; each
      // event's text is the one before and its delta, the last one all of it.
      const seen = [await events.next("ai-rewrite-chunk")];
      while (seen.at(-1).text !== pieces.join("")) seen.push(await events.next("ai-rewrite-chunk"));
      const r = await reply;
      assert.equal(r.status, 200, r.text);
      assert.equal(r.body, pieces.join(""));
      assert.equal(seen[0].delta, pieces[0], "the first piece shows at once");
      let text = "";
      for (const e of seen) {
        text += e.delta;
        assert.equal(e.text, text);
        assert.equal(e.id, "doc-0:rw-1");
      }
    } finally {
      events.close();
    }
    const [sent] = await peer.requests();
    assert.equal(sent.headers.authorization, `Bearer ${KEY}`);
    const body = JSON.parse(sent.body);
    assert.equal(body.stream, true);
    // The lone surrogate the page sent arrives as U+FFFD instead of failing the call.
    assert.ok(body.messages[1].content.includes("原文\ufffd"), body.messages[1].content);
  });

  test("ai_cancel mid-stream stops the chunks and the rewrite replies 已取消", async () => {
    await peer.reset();
    // The service would go on sending: nothing after the cancel may reach the page.
    await peer.script("POST /v1/chat/completions", [
      { writes: [sseChunk("第一块"), sseChunk("第二块", 300), sseChunk("第三块", 300), { text: "data: [DONE]\n\n" }] },
    ]);
    const events = await openEventStream(host, "doc-0");
    try {
      const reply = host.ipc("ai_rewrite", { text: "原文", instruction: "润色", requestId: "rw-2" });
      const first = await events.next("ai-rewrite-chunk");
      assert.equal(first.delta, "第一块");
      assert.equal((await host.ipc("ai_cancel", { requestId: "rw-2" })).body, null);
      // Ended by the cancel, not by the stream: the reply comes before any of the chunks the service still sends
      // (the next one 300 ms after the first), however long either takes, and none comes after it.
      const later = events.next("ai-rewrite-chunk", 1500);
      const chunk = later.then((c) => ({ chunk: c }), () => new Promise(() => {}));
      const ended = await Promise.race([reply.then((r) => ({ r })), chunk]);
      assert.ok(!("chunk" in ended), `a chunk reached the page after the cancel: ${JSON.stringify(ended.chunk)}`);
      assert.equal(ended.r.status, 400);
      assert.equal(ended.r.body, "已取消");
      await assert.rejects(later, /no ai-rewrite-chunk event/);
    } finally {
      events.close();
    }
  });

  test("the model list comes from the service without duplicates", async () => {
    await peer.reset();
    await peer.script("GET /v1/models", [
      { json: { data: [{ id: "m-1" }, { id: " m-1 " }, "m-2", { id: "m-2" }, { object: "model" }] } },
    ]);
    const r = await host.ipc("ai_models");
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.body, ["m-1", "m-2"]);
    const [sent] = await peer.requests();
    assert.equal(sent.headers.authorization, `Bearer ${KEY}`);
  });
});
