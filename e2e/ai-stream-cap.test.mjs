// A service that streams far more than any answer: the shell stops at its cap
// with a clear text, its memory stays bounded, and the chunk events it sends
// the page stay bounded too (each carries the answer so far, so one event
// per piece would cost the square of the stream).
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import { startPeer } from "./lib/peers.mjs";
import { startTesthost } from "./lib/testhost.mjs";

const TIMEOUT = { timeout: 120_000 };
const MB = 1 << 20;

/** The process's peak resident memory so far, in bytes. */
async function peakMemory(pid) {
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  return Number(/^VmHWM:\s+(\d+) kB$/m.exec(status)[1]) * 1024;
}

describe("a 40 MB answer stream", TIMEOUT, () => {
  let host, peer;
  before(async () => {
    peer = await startPeer("chat.mjs");
    host = await startTesthost({ env: { no_proxy: "127.0.0.1,localhost" } });
    const r = await host.ipc("ai_configure", { baseUrl: `${peer.url}/v1`, apiKey: "sk-e2e-cap", model: "m" });
    assert.equal(r.status, 200, r.text);
  });
  after(async () => {
    await host?.stop();
    await peer?.stop();
  });

  test("fails with the cap's text while memory and the events sent stay bounded", async () => {
    // 4 KiB deltas, as the service that found the fault sent them, a few
    // milliseconds apart: the cap is reached after some seconds of chunk events.
    const piece = `data: ${JSON.stringify({ choices: [{ delta: { content: "流".repeat(1365) + "a" } }] })}\n\n`;
    const times = Math.ceil((40 * MB) / Buffer.byteLength(piece));
    await peer.script("POST /v1/chat/completions", [
      { writes: [{ text: piece, times, delayMs: 3 }, { text: "data: [DONE]\n\n" }] },
    ]);

    // The page's event stream, read as a page reads it, counting its bytes.
    const controller = new AbortController();
    const events = await host.fetch("/events?window=doc-0", { signal: controller.signal });
    assert.equal(events.status, 200);
    let eventBytes = 0;
    let chunkEvents = 0;
    const reading = (async () => {
      const reader = events.body.getReader();
      const decoder = new TextDecoder();
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) return;
          eventBytes += value.length;
          chunkEvents += (decoder.decode(value, { stream: true }).match(/event: ai-rewrite-chunk/g) ?? []).length;
        }
      } catch {
        // aborted below
      }
    })();

    const before = await peakMemory(host.process.pid);
    const started = Date.now();
    const reply = await host.ipc("ai_rewrite", { text: "原文", instruction: "润色", requestId: "rw-cap" });
    const took = Date.now() - started;
    await new Promise((r) => setTimeout(r, 500)); // events still on their way
    controller.abort();
    await reading;
    const peak = await peakMemory(host.process.pid);

    assert.deepEqual([reply.status, reply.body], [400, "AI 服务返回的内容太长（超过 4 MB），已停止接收"]);
    const sent = (await peer.requests()).length;
    assert.equal(sent, 1);
    console.log(`# capped after ${took} ms; peak memory ${(before / MB).toFixed(1)} -> ${(peak / MB).toFixed(1)} MiB; ` +
      `${chunkEvents} chunk events, ${(eventBytes / MB).toFixed(1)} MiB of events`);
    assert.ok(peak - before < 128 * MB, `peak memory grew by ${((peak - before) / MB).toFixed(1)} MiB`);
    assert.ok(chunkEvents >= 1, "the page saw the answer begin");
    assert.ok(eventBytes < 32 * MB, `${(eventBytes / MB).toFixed(1)} MiB of events`);
  });
});
