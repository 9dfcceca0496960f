// Opening a long document in Chromium against the testhost: keys typed while
// it opens (before the editor shows, and into its first screen while the rest
// still goes in) all land, in order, and are saved.
import assert from "node:assert/strict";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { FIRST_PARAGRAPH, LAST_PARAGRAPH, longNote } from "./lib/long-note.mjs";
import { launchBrowser, startTesthost } from "./lib/testhost.mjs";
import { workFolder } from "./lib/work.mjs";

const SLOW = { timeout: 300_000 };

/** Where the page is with the document: not shown yet, shown but still opening, or mounted. */
const phase = () => {
  if (performance.getEntriesByName("tolva:mount-done").length > 0) return "done";
  const pm = document.querySelector("#editor .ProseMirror");
  return pm && pm.style.visibility !== "hidden" && pm.childElementCount > 1 ? "shown" : "opening";
};

describe("opening a long document in Chromium", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(() => browser?.close());

  test("keys typed while it opens land at the caret in order and are saved", SLOW, async (t) => {
    const work = await workFolder(t, "opening");
    const doc = path.join(work, "long.md");
    await writeFile(doc, longNote(1_000_000));
    const host = await startTesthost({ args: [doc], cwd: work });
    t.after(() => host.stop());
    const context = await browser.newContext();
    t.after(() => context.close());
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(host.pageUrl("doc-0"));

    // A key every 30 ms until the document is in, counting where each went.
    const typedIn = { opening: 0, shown: 0 };
    let typed = "";
    for (;;) {
      const now = await page.evaluate(phase);
      if (now === "done") break;
      const key = String.fromCharCode(97 + (typed.length % 26));
      await page.keyboard.type(key);
      typed += key;
      typedIn[now]++;
      await sleep(30);
    }
    t.diagnostic(`typed ${typedIn.opening} keys before the editor showed, ${typedIn.shown} while the rest went in`);
    assert.ok(typedIn.opening > 0, "no key was typed before the editor showed");
    assert.ok(typedIn.shown > 0, "no key was typed between the first screen and the end of opening");

    const deadline = Date.now() + 60_000;
    let text = "";
    while (Date.now() < deadline) {
      text = await readFile(doc, "utf8");
      if (text.startsWith(typed + FIRST_PARAGRAPH)) break;
      await sleep(100);
    }
    assert.equal(text.slice(0, typed.length + FIRST_PARAGRAPH.length), typed + FIRST_PARAGRAPH, "the start of the saved file");
    assert.ok(text.trimEnd().endsWith(LAST_PARAGRAPH), "the saved file ends with the document's last paragraph");
    assert.deepEqual(errors, []);
  });
});
