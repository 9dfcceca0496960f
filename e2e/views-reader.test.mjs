// The reader's search on a 20 MB document in Chromium: the benchmark page
// (bench/views, the program's reader and its worker) is built into a
// temporary folder, served on 127.0.0.1 and driven through `window.__bench`.
// The testhost checks of the views are in views.test.mjs; the page has no
// find bar of its own yet to drive the search there.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { buildBenchPage, serveFolder } from "../bench/lib/serve.mjs";
import { launchBrowser } from "./lib/testhost.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const benchDir = path.resolve(here, "../bench/views");
const SLOW = { timeout: 300_000 };

let dist;
let server;
let url;
let browser;

before(async () => {
  dist = await mkdtemp(path.join(tmpdir(), "nw-e2e-reader-"));
  const built = buildBenchPage(benchDir, dist, { quiet: true });
  assert.ok(built.ok, `building the benchmark page failed:\n${built.output}`);
  server = await serveFolder(dist);
  url = server.url;
  browser = await launchBrowser();
}, SLOW);

after(async () => {
  await browser?.close();
  server?.close();
  if (dist) await rm(dist, { recursive: true, force: true });
});

test("a 20 MB document: search finds a term on a late page, highlights it in view, and wraps around", SLOW, async (t) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  t.after(() => context.close());
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(url);
  await page.waitForFunction(() => Boolean(window.__bench));
  const opened = await page.evaluate(async () => {
    const body = window.__bench.generate(20_000_000, 3);
    const middle = body.indexOf("\n\n", body.length / 2);
    // The term twice: in the middle and on the very last page, once in a code span.
    const text = body.slice(0, middle) + "\n\n中间的 Zebrafinch 段落。" + body.slice(middle) + "\n\n最后一页 `zebrafinch` 在这里。\n";
    const reader = await window.__bench.openReader(text);
    return { bytes: new TextEncoder().encode(text).length, headings: reader.headings().length, pages: document.querySelectorAll(".reader-page").length };
  });
  assert.ok(opened.bytes > 20_000_000, `${opened.bytes} bytes`);
  assert.ok(opened.pages > 0 && opened.pages < 20, `${opened.pages} pages in the DOM`);
  assert.ok(opened.headings > 100, `${opened.headings} headings`);

  const markInView = () =>
    page.evaluate(() => {
      const mark = document.querySelector("mark.reader-match");
      const pane = document.getElementById("pane");
      if (!mark) return null;
      const rect = mark.getBoundingClientRect();
      const top = pane.getBoundingClientRect().top;
      return {
        text: mark.textContent,
        inView: rect.top >= top && rect.bottom <= top + pane.clientHeight,
        page: Number(mark.closest(".reader-page")?.dataset.page),
        progress: pane.scrollTop / pane.scrollHeight,
      };
    });

  assert.deepEqual(await page.evaluate(() => window.__bench.find("ZEBRAFINCH")), { count: 2, index: 0 });
  const first = await markInView();
  assert.equal(first?.text, "Zebrafinch");
  assert.ok(first.inView, "the first match is scrolled into view");
  assert.ok(first.progress > 0.4 && first.progress < 0.6, `first match at ${first.progress}`);

  assert.deepEqual(await page.evaluate(() => window.__bench.go(1)), { count: 2, index: 1 });
  await page.waitForFunction((p) => Number(document.querySelector("mark.reader-match")?.closest(".reader-page")?.dataset.page) > p, first.page);
  const last = await markInView();
  assert.equal(last.text, "zebrafinch");
  assert.ok(last.inView && last.progress > 0.95, `last match at ${last.progress}`);

  // Past the last match the search starts over at the first.
  assert.deepEqual(await page.evaluate(() => window.__bench.go(1)), { count: 2, index: 0 });
  await page.waitForFunction((p) => Number(document.querySelector("mark.reader-match")?.closest(".reader-page")?.dataset.page) === p, first.page);
  assert.equal(await page.locator("mark.reader-match").count(), 1);
  assert.deepEqual(await page.evaluate(() => window.__bench.find("no such word here")), { count: 0, index: -1 });
  assert.equal(await page.locator("mark.reader-match").count(), 0);
  assert.deepEqual(errors, []);
});
