// Post imports whose mirror answers are as large as allowed (4 MiB), made of
// the tiny values that cost most once parsed: imports one after another and
// several at once leave the shell near its size from before, and it never
// comes near 300 MB meanwhile. The web fake of tests/peers stands in for the
// mirror on 127.0.0.1.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import { startPeer } from "./lib/peers.mjs";
import { startTesthost } from "./lib/testhost.mjs";

const TIMEOUT = { timeout: 300_000 };
const MB = 1 << 20;
const CAP = 4 * MB;

/** Resident memory now and at its peak, in bytes. */
async function memory(pid) {
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB$`, "m").exec(status)[1]) * 1024;
  return { now: kb("VmRSS"), peak: kb("VmHWM") };
}

/** An answer just under the cap: `head`, then `unit` repeated, then `tail`. */
function answer(head, unit, tail) {
  const times = Math.floor((CAP - head.length - tail.length - 8) / unit.length);
  return head + unit.repeat(times) + "0" + tail;
}

const post = '{"code":200,"tweet":{"author":{"screen_name":"bob"}';
const shapes = [
  // What the conversion never reads: empty objects beside the post.
  ["a post padded with empty objects", answer(`${post},"text":"hi"},"pad":[`, "{},", "]}"), 200],
  // What it does read: an article of tens of thousands of short blocks.
  ["an article of many blocks", answer(`${post},"article":{"content":{"blocks":[`, `{"text":"${"x".repeat(40)}"},`, "]}}}}"), 200],
  // More blocks than any article: refused as unreadable, the parse bounded.
  ["an article of empty blocks", answer(`${post},"article":{"content":{"blocks":[`, "{},", "]}}}}"), 400],
];

describe("post imports with the largest answers", TIMEOUT, () => {
  let host, peer;
  before(async () => {
    peer = await startPeer("web.mjs");
    host = await startTesthost({ env: { NOTEWISP_TEST_IMPORT_MIRROR: peer.url } });
  });
  after(async () => {
    await host?.stop();
    await peer?.stop();
  });

  for (const [what, body, status] of shapes) {
    test(`${what}: the shell returns near its size after 25 imports in turn and 6 at once`, async () => {
      assert.ok(body.length <= CAP && body.length > CAP - 64, `${body.length} bytes`);
      await peer.reset();
      await peer.script("GET /bob/status/7", [{ body, repeat: true }]);
      const pid = host.process.pid;
      const importOnce = async () => {
        const r = await host.ipc("open_from_url", { url: "https://x.com/bob/status/7", allowHosts: ["127.0.0.1"] });
        assert.equal(r.status, status, r.text);
        if (status === 400) assert.equal(r.body, "镜像服务返回的内容读不懂");
      };
      const start = await memory(pid);
      for (let i = 0; i < 25; i++) await importOnce();
      const inTurn = await memory(pid);
      await Promise.all(Array.from({ length: 6 }, importOnce));
      const atOnce = await memory(pid);
      console.log(
        `# ${what}: ${(start.now / MB).toFixed(0)} MiB at start, ${(inTurn.now / MB).toFixed(0)} after 25 in turn, ` +
          `${(atOnce.now / MB).toFixed(0)} after 6 at once (peak ${(atOnce.peak / MB).toFixed(0)})`,
      );
      assert.ok(inTurn.now - start.now < 32 * MB, `after 25 in turn: ${(inTurn.now / MB).toFixed(0)} MiB`);
      assert.ok(atOnce.now - start.now < 32 * MB, `after 6 at once: ${(atOnce.now / MB).toFixed(0)} MiB`);
      assert.ok(atOnce.peak < 300 * MB, `peak ${(atOnce.peak / MB).toFixed(0)} MiB`);
    });
  }
});
