// Lazy rendering of long documents in Chromium, where there is layout: the
// benchmark page's rich editor (bench/editor, the program's editor with its
// lazy renderer) is built into a temporary folder, served on 127.0.0.1 and
// driven through `window.__bench`. What needs no layout is tested in
// page/tests/editor/lazy.test.ts.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, symlinkSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./lib/testhost.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const pageDir = path.resolve(here, "../page");
const benchDir = path.resolve(here, "../bench/editor");

const SLOW = { timeout: 240_000 };
/** A note that starts like a README: lists on the first screen. */
const README_START = "# Project\n\nSome intro text.\n\n- first item\n- second item\n- third item\n\n1. one\n2. two\n\n- [ ] task\n- [x] done\n\n";
/** A document of some 2,000 top-level blocks of mixed kinds, opening with a paragraph. */
const DOC_BYTES = 500_000;

let dist;
let server;
let url;
let browser;

before(async () => {
  dist = await mkdtemp(path.join(tmpdir(), "nw-e2e-lazy-"));
  // The benchmark page resolves its packages through a link to the page's.
  const link = path.join(benchDir, "node_modules");
  if (!existsSync(link)) symlinkSync("../../page/node_modules", link, "dir");
  const built = spawnSync("npx", ["vite", "build", "--config", path.join(benchDir, "vite.config.mjs"), "--outDir", dist], {
    cwd: pageDir,
    encoding: "utf8",
  });
  assert.equal(built.status, 0, `building the benchmark page failed:\n${built.stdout}\n${built.stderr}`);

  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".svg": "image/svg+xml" };
  server = createServer((req, res) => {
    const rel = path.normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = path.join(dist, rel === "/" ? "index.html" : rel);
    if (!file.startsWith(dist) || !existsSync(file)) return void res.writeHead(404).end();
    res.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  url = `http://127.0.0.1:${server.address().port}/`;
  browser = await launchBrowser();
}, SLOW);

after(async () => {
  await browser?.close();
  server?.close();
  if (dist) await rm(dist, { recursive: true, force: true });
});

async function openLongDocument(t, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport });
  t.after(() => context.close());
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  t.after(() => assert.deepEqual(errors, [], "uncaught page errors"));
  await page.goto(url);
  await page.waitForFunction(() => Boolean(window.__bench));
  const blocks = await page.evaluate(
    (bytes) => window.__bench.open("An opening paragraph of the long note.\n\n" + window.__bench.generate(bytes, 11)),
    DOC_BYTES,
  );
  assert.ok(blocks > 1500, `only ${blocks} blocks`);
  // Helpers inside the page: block elements, frames, stepwise scrolling as a reader would.
  await page.evaluate(() => {
    const pane = document.getElementById("pane");
    const { lazy, frame } = window.__bench;
    const starts = () => {
      const out = [];
      lazy.view().state.doc.forEach((_n, offset) => out.push(offset));
      return out;
    };
    window.__t = {
      pane,
      starts,
      el: (i) => lazy.view().nodeDOM(starts()[i]),
      isPlaceholder: (i) => window.__t.el(i).classList.contains("tolva-lazy"),
      frames: async (n) => {
        for (let i = 0; i < n; i++) await frame();
      },
      async scrollStepwise(target) {
        for (;;) {
          const before = pane.scrollTop;
          const goal = Math.min(target, before + pane.clientHeight / 2);
          pane.scrollTop = goal;
          await window.__t.frames(2);
          if (goal >= target || pane.scrollTop <= before) return;
        }
      },
      top() {
        const top = lazy.controller().topBlock();
        return { ...top, text: lazy.view().state.doc.nodeAt(top.pos).textContent.slice(0, 60) };
      },
    };
  });
  return { page, blocks };
}

describe("lazy rendering in Chromium", () => {
  test("shows real content on the first screen, keeps measured heights when scrolled past, and lands on the same content when scrolling back", SLOW, async (t) => {
    const { page, blocks } = await openLongDocument(t);

    const first = await page.evaluate(() => {
      const { pane, el, isPlaceholder } = window.__t;
      const n = window.__bench.lazy.view().state.doc.childCount;
      const box = pane.getBoundingClientRect();
      let placeholders = 0;
      let onScreen = 0;
      for (let i = 0; i < n; i++) {
        const r = el(i).getBoundingClientRect();
        if (isPlaceholder(i)) {
          placeholders++;
          if (r.bottom > box.top && r.top < box.bottom) onScreen++;
        }
      }
      return { placeholders, onScreen };
    });
    assert.equal(first.onScreen, 0, "placeholders on the first screen");
    assert.ok(first.placeholders > blocks - 200, `${first.placeholders} placeholders of ${blocks} blocks`);

    // Down to some 6000 px, as a reader scrolls. Remember what is at the top
    // there, and, once code blocks in view have settled, the distance from
    // each block on the screen to the next.
    const there = await page.evaluate(async () => {
      const { pane, el, isPlaceholder, scrollStepwise, frames, top } = window.__t;
      await scrollStepwise(6000);
      await new Promise((resolve) => setTimeout(resolve, 500));
      await frames(2);
      const box = pane.getBoundingClientRect();
      const distances = {};
      const n = window.__bench.lazy.view().state.doc.childCount;
      for (let i = 1; i + 1 < n; i++) {
        const r = el(i).getBoundingClientRect();
        if (r.top >= box.bottom) break;
        if (r.bottom <= box.top || isPlaceholder(i) || isPlaceholder(i + 1)) continue;
        distances[i] = el(i + 1).getBoundingClientRect().top - r.top;
      }
      return { scrollTop: pane.scrollTop, distances, ...top() };
    });
    assert.ok(Object.keys(there.distances).length >= 3, `only ${Object.keys(there.distances).length} blocks measured on the screen`);

    // On to the end: the window follows, and the blocks seen before stand in at their measured heights.
    const end = await page.evaluate(async (seen) => {
      const { pane, el, isPlaceholder, scrollStepwise } = window.__t;
      // To the very end: the page grows as blocks turn real, so no height read now is the end.
      await scrollStepwise(Number.MAX_SAFE_INTEGER);
      const n = window.__bench.lazy.view().state.doc.childCount;
      const state = window.__bench.lazy.state();
      const starts = window.__t.starts();
      let windowFirst = 0;
      while (windowFirst + 1 < n && starts[windowFirst + 1] <= state.from) windowFirst++;
      const heights = {};
      // A placeholder may be out of layout, its run's first one standing for it: its own box, as the renderer answers it.
      const box = (i) => window.__bench.lazy.box(el(i));
      for (const i of seen) heights[i] = isPlaceholder(i) ? box(i).bottom - box(i).top : null;
      return { n, windowFirst, lastReal: !isPlaceholder(n - 1), heights };
    }, Object.keys(there.distances).map(Number));
    assert.ok(end.lastReal, "the last block is real at the end");
    assert.ok(end.windowFirst > end.n * 0.8, `the window starts at block ${end.windowFirst} of ${end.n}`);
    for (const [i, height] of Object.entries(end.heights)) {
      assert.notEqual(height, null, `block ${i} is still real`);
      assert.ok(Math.abs(height - there.distances[i]) < 1, `block ${i}: placeholder ${height} px, measured ${there.distances[i]} px`);
    }

    // One jump back: the same block at the top, give or take the margins at the window's edges.
    const back = await page.evaluate(async (scrollTop) => {
      window.__t.pane.scrollTop = scrollTop;
      await window.__t.frames(4);
      return window.__t.top();
    }, there.scrollTop);
    assert.equal(back.pos, there.pos, `top block ${JSON.stringify(back)}, was ${JSON.stringify(there)}`);
    assert.equal(back.text, there.text);
    assert.ok(Math.abs(back.offset - there.offset) <= 40, `offset ${back.offset}, was ${there.offset}`);
  });

  test("scrolls a far block to just below the pane's top, real, through the controller", SLOW, async (t) => {
    const { page, blocks } = await openLongDocument(t);
    const result = await page.evaluate(async (index) => {
      const { pane, el, isPlaceholder, starts, frames } = window.__t;
      const wasPlaceholder = isPlaceholder(index);
      window.__bench.lazy.controller().scrollToBlock({ pos: starts()[index] + 1, offset: -12 });
      await frames(4);
      return {
        wasPlaceholder,
        real: !isPlaceholder(index),
        gap: el(index).getBoundingClientRect().top - pane.getBoundingClientRect().top,
      };
    }, Math.floor(blocks * 0.7));
    assert.ok(result.wasPlaceholder);
    assert.ok(result.real);
    assert.ok(Math.abs(result.gap - 12) <= 1, `the block's top lies ${result.gap} px below the pane's top`);
  });

  test("a text set anew while scrolled far shows real blocks in the pane before the next frame", SLOW, async (t) => {
    const { page } = await openLongDocument(t);
    await page.evaluate(() => window.__t.scrollStepwise(20_000));
    const result = await page.evaluate(() => {
      const { pane } = window.__t;
      const { lazy } = window.__bench;
      const handle = lazy.handle();
      const scrolled = pane.scrollTop;
      handle.setMarkdown(handle.getMarkdown().replace("An opening paragraph", "A changed opening paragraph"));
      // Still the same task: nothing has been painted since.
      const box = pane.getBoundingClientRect();
      let placeholders = 0;
      let real = 0;
      for (const el of lazy.view().dom.children) {
        const r = el.getBoundingClientRect();
        if (r.bottom <= box.top || r.top >= box.bottom) continue;
        if (el.classList.contains("tolva-lazy")) placeholders++;
        else real++;
      }
      return { scrolled, placeholders, real };
    });
    assert.ok(result.scrolled > 10_000, `scrolled only to ${result.scrolled}`);
    assert.equal(result.placeholders, 0, `${result.placeholders} placeholders in the pane (${result.real} real blocks)`);
    assert.ok(result.real > 0);
  });

  test("a run of placeholders stands in layout for all of them: every block lies where it would with each placeholder laid out", SLOW, async (t) => {
    const { page } = await openLongDocument(t);
    // Far down, a block typed into and one pinned further on: runs above, between and below.
    await page.evaluate(async () => {
      await window.__t.scrollStepwise(30_000);
      const { lazy } = window.__bench;
      const view = lazy.view();
      view.dispatch(view.state.tr.insertText("typed ", view.posAtCoords({ left: view.dom.getBoundingClientRect().left + 20, top: 300 }).pos));
      lazy.controller().reveal(window.__t.starts()[window.__t.starts().length - 40]);
      await window.__t.frames(3);
    });
    const result = await page.evaluate(() => {
      const { lazy } = window.__bench;
      const view = lazy.view();
      const kids = Array.from(view.dom.children);
      const folded = kids.filter((el) => el.style.display === "none").length;
      const boxes = kids.map((el) => lazy.box(el));
      // Every placeholder laid out by itself, as before runs: the engine's own answer.
      const saved = kids.map((el) => [el.style.display, el.style.paddingBottom]);
      for (const el of kids) if (el.classList.contains("tolva-lazy")) Object.assign(el.style, { display: "", paddingBottom: "" });
      const laidOut = kids.map((el) => el.getBoundingClientRect());
      kids.forEach((el, i) => Object.assign(el.style, { display: saved[i][0], paddingBottom: saved[i][1] }));
      let worst = 0;
      boxes.forEach((b, i) => (worst = Math.max(worst, Math.abs(b.top - laidOut[i].top), Math.abs(b.bottom - laidOut[i].bottom))));
      return { blocks: kids.length, folded, worst, heads: kids.filter((el) => el.classList.contains("tolva-lazy") && el.style.display !== "none").length };
    });
    assert.ok(result.folded > result.blocks / 2, `${result.folded} of ${result.blocks} placeholders out of layout`);
    assert.ok(result.heads >= 3, `${result.heads} runs`);
    assert.ok(result.worst < 0.5, `a block lies ${result.worst} px from where it would be laid out`);
  });

  test("forgets the learned factors when the content width changes", SLOW, async (t) => {
    const { page } = await openLongDocument(t);
    const learned = () => page.evaluate(() => window.__bench.lazy.learned().paragraph ?? { blocks: 0 });
    await page.evaluate(() => window.__t.scrollStepwise(40_000));
    const wide = await learned();
    assert.ok(wide.blocks > 150, `learned from ${wide.blocks} paragraphs`);

    await page.setViewportSize({ width: 860, height: 800 });
    await page.evaluate(() => window.__t.frames(4));
    const narrow = await learned();
    const realParagraphs = await page.evaluate(() => {
      const view = window.__bench.lazy.view();
      let n = 0;
      view.state.doc.forEach((node, offset) => {
        if (node.type.name === "paragraph" && !view.nodeDOM(offset).classList.contains("tolva-lazy")) n++;
      });
      return n;
    });
    // Only the paragraphs measured since the change count now.
    assert.ok(narrow.blocks > 0 && narrow.blocks <= realParagraphs, `${narrow.blocks} counted, ${realParagraphs} real`);
  });

  test("Page Down shows real content in the frame it scrolls to, and Ctrl+End and Ctrl+Home reach the ends", SLOW, async (t) => {
    const { page } = await openLongDocument(t);
    await page.evaluate(() => {
      const view = window.__bench.lazy.view();
      view.focus();
    });
    // After each Page Down, the first frame already shows no placeholder, the
    // pane moved by most of a page, and the caret is on the screen.
    for (let i = 0; i < 6; i++) {
      const before = await page.evaluate(() => window.__t.pane.scrollTop);
      await page.keyboard.press("PageDown");
      const after = await page.evaluate(async () => {
        const { pane } = window.__t;
        await new Promise((resolve) => requestAnimationFrame(resolve));
        const box = pane.getBoundingClientRect();
        let placeholders = 0;
        for (const el of window.__bench.lazy.view().dom.children) {
          const r = el.getBoundingClientRect();
          if (el.classList.contains("tolva-lazy") && r.bottom > box.top && r.top < box.bottom) placeholders++;
        }
        const view = window.__bench.lazy.view();
        const caret = view.coordsAtPos(view.state.selection.head);
        return { scrollTop: pane.scrollTop, height: pane.clientHeight, placeholders, caretIn: caret.top >= box.top && caret.bottom <= box.bottom };
      });
      assert.equal(after.placeholders, 0, `Page Down ${i + 1}: ${after.placeholders} placeholders in the pane`);
      assert.ok(after.scrollTop - before >= after.height / 2, `Page Down ${i + 1} moved ${after.scrollTop - before} px`);
      assert.ok(after.caretIn, `Page Down ${i + 1}: the caret is off the screen`);
      // A few frames later the next page is real too, so the next Page Down builds nothing in its key's task.
      const ahead = await page.evaluate(async () => {
        const { pane } = window.__t;
        await window.__t.frames(20);
        const box = pane.getBoundingClientRect();
        let placeholders = 0;
        for (const el of window.__bench.lazy.view().dom.children) {
          const r = el.getBoundingClientRect();
          if (el.classList.contains("tolva-lazy") && r.bottom > box.bottom && r.top < box.bottom + pane.clientHeight) placeholders++;
        }
        return placeholders;
      });
      assert.equal(ahead, 0, `after Page Down ${i + 1}: ${ahead} placeholders on the next page`);
    }

    await page.keyboard.press("Control+End");
    const end = await page.evaluate(async () => {
      await window.__t.frames(3);
      const { pane, el, isPlaceholder } = window.__t;
      const view = window.__bench.lazy.view();
      const n = view.state.doc.childCount;
      const box = pane.getBoundingClientRect();
      const last = el(n - 1).getBoundingClientRect();
      return {
        atEnd: view.state.selection.head === window.__bench.lazy.view().state.doc.content.size - 1,
        lastReal: !isPlaceholder(n - 1),
        lastShown: last.bottom <= box.bottom + 1 && last.bottom > box.top,
      };
    });
    assert.deepEqual(end, { atEnd: true, lastReal: true, lastShown: true });

    await page.keyboard.press("Control+Home");
    const home = await page.evaluate(async () => {
      await window.__t.frames(3);
      const view = window.__bench.lazy.view();
      return { scrollTop: window.__t.pane.scrollTop, head: view.state.selection.head, firstReal: !window.__t.isPlaceholder(0) };
    });
    assert.deepEqual(home, { scrollTop: 0, head: 1, firstReal: true });
  });

  test("list labels on the first screen: every one there, none drawn through a shared clip id", SLOW, async (t) => {
    const { page } = await openLongDocument(t);
    const labels = await page.evaluate(async (start) => {
      await window.__bench.open(start + window.__bench.generate(200_000, 3));
      const root = window.__bench.lazy.view().dom;
      // Drawn through a reference to an id that every copy of the icon shares.
      const byId = [...document.querySelectorAll(".milkdown svg [clip-path]")].filter((e) => getComputedStyle(e).clipPath !== "none").length;
      const box = window.__t.pane.getBoundingClientRect();
      const shown = [...root.querySelectorAll(".milkdown-list-item-block .label")].filter((l) => l.getBoundingClientRect().top < box.bottom);
      return {
        byId,
        kinds: shown.map((l) => [...l.classList].find((c) => ["bullet", "ordered", "checked", "unchecked"].includes(c))),
        drawn: shown.every((l) => l.getBoundingClientRect().width > 0 && (l.querySelector("svg") !== null || l.textContent.trim() !== "")),
      };
    }, README_START);
    assert.equal(labels.byId, 0, "icons drawn through a shared clip id");
    assert.deepEqual(labels.kinds, ["bullet", "bullet", "bullet", "ordered", "ordered", "unchecked", "checked"]);
    assert.ok(labels.drawn);
  });
});
