// Where the keys go once a document opens, in the desktop program's engine.
// Run by desktop-views.sh.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, test } from "node:test";
import { runWebKit, stopDisplay } from "../lib/webkit.mjs";

after(stopDisplay);

test("a reader opened from the empty window's recent list takes the keys: Page Down scrolls at once", async () => {
  const work = mkdtempSync(path.join(tmpdir(), "nw-focus-"));
  const file = path.join(work, "big.md");
  // Over 2 MiB: it opens in the reader.
  const section = (k) => `## 第 ${k} 节\n\n${"这是一段很长的文字，用来撑满阅读视图的页面。".repeat(40)}\n`;
  writeFileSync(file, Array.from({ length: 1200 }, (_, k) => section(k + 1)).join("\n"));
  // The recent list is the store's, as an earlier run left it.
  const data = path.join(work, "data");
  mkdirSync(path.join(data, "local.tolva"), { recursive: true, mode: 0o700 });
  writeFileSync(path.join(data, "local.tolva", "state.json"), JSON.stringify({ recentFiles: [file] }), { mode: 0o600 });
  const moved = await runWebKit({
    env: { XDG_DATA_HOME: data },
    timeoutMs: 180_000,
    scenario: `async () => {
      const row = await until(() => document.querySelector("#empty-recent .empty-row"), 30000);
      if (!row) return fail("no recent file on the empty card");
      const r = row.getBoundingClientRect();
      await click(r.left + r.width / 2, r.top + r.height / 2);
      if (!(await until(() => document.querySelector("article.reader-document h2"), 120000))) return fail("the reader did not open");
      await sleep(1500);
      const pane = document.getElementById("rich-pane");
      const before = pane.scrollTop;
      await key("Page_Down");
      await sleep(800);
      done({ before, after: pane.scrollTop, focused: document.activeElement?.tagName });
    }`,
  });
  assert.ok(moved.after > moved.before, `Page Down did not scroll the reader: ${JSON.stringify(moved)}`);
});
