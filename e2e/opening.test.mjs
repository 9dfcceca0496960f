// Opening a long document in Chromium against the testhost: keys typed while
// it opens (before the editor shows, and into its first screen while the rest
// still goes in) all land, in order, and are saved. Keys typed right after a
// change of tab go into the tab entered, at its caret, and are saved; a caret
// key right after a document opened at its remembered place is not undone.
import assert from "node:assert/strict";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { FIRST_PARAGRAPH, LAST_PARAGRAPH, longNote } from "./lib/long-note.mjs";
import { launchBrowser, startTesthost } from "./lib/testhost.mjs";
import { waitFor } from "./lib/wait.mjs";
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

  /** Waits (30 s at most) for `file` to hold `expected`; fails showing how the two begin. */
  async function assertSaved(file, expected, what) {
    const deadline = Date.now() + 30_000;
    let text = "";
    while (Date.now() < deadline) {
      text = await readFile(file, "utf8");
      if (text === expected) return;
      await sleep(100);
    }
    assert.equal(text.slice(0, 80), expected.slice(0, 80), what);
    assert.fail(`${what}: the file differs further on`);
  }

  /** Where the caret was left in the first paragraph: at its end. */
  const AT_FIRST_END = { mode: "rich", anchor: 1 + FIRST_PARAGRAPH.length, scrollTop: 0 };
  /**
   * The host with `files` open, `remembered`'s caret left at the end of its
   * first paragraph, and its window's page in Chromium (uncaught errors in `errors`).
   */
  async function openAt(t, work, files, remembered) {
    const host = await startTesthost({ args: files, cwd: work });
    t.after(() => host.stop());
    assert.equal((await host.ipc("remember_position", { path: remembered, position: AT_FIRST_END })).status, 200);
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    t.after(() => context.close());
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(host.pageUrl("doc-0"));
    return { host, context, page, errors };
  }
  const firstBlock = (page) => page.evaluate(() => document.querySelector("#editor .ProseMirror > *")?.textContent ?? "");
  const mounts = (page) => page.evaluate(() => performance.getEntriesByName("tolva:mount-done").length);

  test("keys typed right after a change of tab go into that tab at its caret and are saved", SLOW, async (t) => {
    const work = await workFolder(t, "tab-keys");
    const files = { a: path.join(work, "a.md"), b: path.join(work, "b.md"), c: path.join(work, "third.md") };
    // Long enough that entering its tab takes a while; the caret left at the end of its first paragraph.
    // The third is in the folder only, opened from quick open into a tab of its own.
    const original = { a: longNote(60_000), b: "Second note.\n", c: longNote(60_000) };
    for (const [name, file] of Object.entries(files)) await writeFile(file, original[name]);
    const { page, errors } = await openAt(t, work, [files.a, files.b], files.a);
    const active = () => page.locator("#tabbar .doc-tab.active .doc-tab-title").textContent();
    await waitFor("b.md open in the second tab", async () => (await page.locator("#tabbar .doc-tab").count()) === 2 && (await active()) === "b.md");
    await waitFor("both mounted", async () => (await mounts(page)) >= 2);
    await page.locator("#editor .ProseMirror").focus();

    // Each way in, with keys from the moment the tab changes until well after.
    const cases = [
      { how: "Ctrl+Tab", into: "a", keys: "xyzuvw", go: () => page.keyboard.press("Control+Tab") },
      { how: "a click on the tab", into: "b", keys: "klmnop", go: () => page.locator("#tabbar .doc-tab", { hasText: "b.md" }).click() },
      {
        how: "quick open",
        into: "c",
        keys: "qrstij",
        go: async () => {
          await page.keyboard.press("Control+P");
          await page.locator(".palette input").waitFor();
          await page.keyboard.type("third");
          await waitFor("third.md offered", async () => (await page.locator(".palette .result.selected .label").textContent()) === "third.md");
          await page.keyboard.press("Enter");
        },
      },
    ];
    for (const { how, into, keys, go } of cases) {
      const before = await mounts(page);
      await go();
      for (const key of keys) {
        await page.keyboard.type(key);
        await sleep(40);
      }
      await waitFor(`${into}.md mounted after ${how}`, async () => (await mounts(page)) > before);
      // a's caret was at the end of its first paragraph, b's and the third's at their start.
      const expected = into === "a" ? FIRST_PARAGRAPH + keys + original.a.slice(FIRST_PARAGRAPH.length) : keys + original[into];
      await assertSaved(files[into], expected, `${into}.md after ${how}`);
      assert.equal(await firstBlock(page), expected.split("\n")[0], `what ${into}.md shows after ${how}`);
    }
    assert.deepEqual(errors, []);
  });

  test("Home then Tab right after a document opened at its remembered place indent that place's line", SLOW, async (t) => {
    const work = await workFolder(t, "home-key");
    const file = path.join(work, "note.md");
    // Long enough to render lazily: its window still grows for a while after it shows.
    const text = longNote(60_000);
    const focused = () => document.activeElement?.classList.contains("ProseMirror") === true;
    const shown = () => {
      const pm = document.querySelector("#editor .ProseMirror");
      return pm !== null && pm.style.visibility !== "hidden" && (pm.textContent ?? "").length > 0;
    };
    // The moments the keys come: the editor shown but not yet given the
    // focus, the instant it has it, and a little later while it settles.
    const moments = [
      { when: "as it shows", wait: (page) => page.waitForFunction(shown, null, { polling: 5 }) },
      { when: "as it takes the focus", wait: (page) => page.waitForFunction(focused, null, { polling: 5 }) },
      { when: "0.1 s after", wait: async (page) => (await page.waitForFunction(focused, null, { polling: 5 }), sleep(100)) },
    ];
    for (const { when, wait } of moments) {
      await writeFile(file, text);
      const { host, context, page, errors } = await openAt(t, work, [file], file);
      await wait(page);
      await page.keyboard.press("Home");
      await page.keyboard.press("Tab");
      // Then once opening is over, where the caret was left.
      await waitFor("opened", async () => (await mounts(page)) > 0);
      await sleep(500);
      await page.keyboard.type("Q");
      const expected = "\u3000\u3000Q" + text;
      await assertSaved(file, expected, `Home, Tab ${when}, then Q`);
      assert.equal(await firstBlock(page), expected.split("\n")[0], `what shows after Home, Tab ${when}`);
      assert.deepEqual(errors, []);
      await context.close();
      await host.stop();
    }
  });
});

