// The view-switch probe: runs inside the program's own page (served by the
// test host), in WebKitGTK as a user script of the bench host and in Chromium
// as an init script. `PLAN` is prepended by the runner. Once the document is
// open in the rich editor it puts a block in the middle of the document at
// the top of the pane and switches between the views by real clicks on the
// mode buttons (and types real keys meanwhile), both asked of the runner.
// Per switch: time to the first frame of the new view with content, time
// until the block left at the top is at the top again, when the switch's
// mount finished, and the longest gap of a zero-delay timer chain (the
// longest main-thread task; the same measure in both engines).
/* global PLAN */
(() => {
  if (window.top !== window) return;
  const post = (message) => {
    const text = JSON.stringify(message);
    if (window.webkit?.messageHandlers?.bench) window.webkit.messageHandlers.bench.postMessage(text);
    else window.__benchPost(text);
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const nextFrame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  const marks = (name) => performance.getEntriesByName(name).length;

  async function until(test, timeoutMs, step = nextFrame) {
    const t0 = performance.now();
    for (;;) {
      const value = test();
      if (value) return value;
      if (performance.now() - t0 > timeoutMs) return null;
      await step();
    }
  }

  /**
   * Records every gap between zero-delay timer ticks from now until stopped;
   * answers the longest, and the long ones (over 100 ms) with the page's
   * own marks around them, to tell which step they belong to.
   */
  function heartbeat() {
    const from = performance.now();
    let last = from;
    const gaps = [];
    let stopped = false;
    const tick = () => {
      const now = performance.now();
      gaps.push([last, now]);
      last = now;
      if (!stopped) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
    return () => {
      stopped = true;
      gaps.push([last, performance.now()]);
      const marks = performance.getEntriesByType("mark").filter((m) => m.startTime >= from);
      const near = (t) => marks.filter((m) => Math.abs(m.startTime - t) < 50).map((m) => m.name.replace("tolva:", ""));
      const long = gaps
        .filter(([a, b]) => b - a > 100)
        .map(([a, b]) => ({
          at: Math.round(a - from),
          ms: Math.round(b - a),
          before: near(a),
          after: near(b),
          inside: marks.filter((m) => m.startTime > a && m.startTime < b).map((m) => `${m.name.replace("tolva:", "")}+${Math.round(m.startTime - a)}`),
        }));
      return { longest: Math.max(...gaps.map(([a, b]) => b - a)), long };
    };
  }

  const visible = (el) => el && !el.hidden && el.offsetParent !== null;
  const paneOf = () => (visible(document.getElementById("source-pane")) ? document.getElementById("source-pane") : document.getElementById("rich-pane"));

  /** The text of the first block in the visible view whose bottom lies below the pane's top (null while it is a placeholder). */
  function topText() {
    const pane = paneOf();
    const top = pane.getBoundingClientRect().top;
    const blocks = pane.querySelector(".cm-content")
      ? pane.querySelectorAll(".cm-line")
      : pane.querySelector(".reader-document")
        ? pane.querySelectorAll(".reader-page [data-offset]")
        : pane.querySelectorAll(".ProseMirror > *");
    for (const el of blocks) {
      if (el.getBoundingClientRect().bottom <= top + 1) continue;
      if (el.classList.contains("tolva-lazy")) return null;
      // The views lay a block's text out differently (list items, markers, Markdown in the source): letters and digits only.
      const text = el.textContent.replace(/[^\p{L}\p{N}]/gu, "").replaceAll(PLAN.key, "");
      if (text !== "") return text.slice(0, 200);
    }
    return null;
  }

  // One view may show only part of a block's text (a code block's first lines).
  const samePrefix = (a, b) => {
    const n = Math.min(30, a.length, b.length);
    return n >= 6 && a.slice(0, n) === b.slice(0, n);
  };

  /** Whether the block at the top is the one left at the top (the source view shows a line of it, with its Markdown). */
  const atBlock = (expected) => {
    const top = topText();
    if (top === null || expected === null) return false;
    return paneOf().querySelector(".cm-content") ? top.includes(expected.slice(0, 12)) : samePrefix(top, expected);
  };

  /** Whether the view of `mode` shows content. */
  const shows = {
    reader: () => document.body.classList.contains("reader") && document.querySelector(".reader-document .reader-page[data-filled='1']"),
    rich: () => {
      const pm = document.querySelector("#editor .ProseMirror");
      return !document.body.classList.contains("reader") && pm && pm.getAttribute("contenteditable") !== "false" && pm.style.visibility !== "hidden" && pm.childElementCount > 1;
    },
    source: () => visible(document.getElementById("source-pane")) && document.querySelector("#source-pane .cm-line"),
  };

  const modeOn = (mode) => document.querySelector(`#mode-switch button[data-mode="${mode}"]`)?.classList.contains("on");
  const saved = () => document.querySelector("#save-status .text")?.textContent === "已保存";

  async function switchTo(mode, expected) {
    const button = document.querySelector(`#mode-switch button[data-mode="${mode}"]`);
    const box = button.getBoundingClientRect();
    let clickedAt = 0;
    const onClick = () => (clickedAt = performance.now());
    window.addEventListener("click", onClick, true);
    const stop = heartbeat();
    post({ op: "click", x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) });
    await until(() => clickedAt, 30_000, () => sleep(5));
    window.removeEventListener("click", onClick, true);
    const typed = PLAN.keys > 0 && mode !== "reader" ? PLAN.keys : 0;
    if (typed) post({ op: "type", key: PLAN.key, count: typed, delayMs: PLAN.keyDelayMs });
    const result = { to: mode, shownMs: null, atBlockMs: null, mountedMs: null, longestTaskMs: 0, typed, top: null };
    if (mode === "reader" && PLAN.leaveReaderAfterMs) {
      // The next switch is asked for while the reader still pages the text (as a reader who changes their mind).
      await sleep(PLAN.leaveReaderAfterMs);
      const beat = stop();
      return { ...result, longestTaskMs: beat.longest, longTasks: beat.long, left: true };
    }
    const limit = PLAN.switchTimeoutMs;
    const shown = await until(() => shows[mode]() && performance.now(), limit);
    if (shown) result.shownMs = shown - clickedAt;
    // The new view's own mount, begun after the click (a reader left half-way ends its earlier one meanwhile).
    const after = (name, t) => performance.getEntriesByName(name).find((m) => m.startTime >= t);
    const mountDone = () => {
      const started = after("tolva:mount-start", clickedAt);
      return started && after("tolva:mount-done", started.startTime);
    };
    if (await until(mountDone, limit)) result.mountedMs = mountDone().startTime - clickedAt;
    // The view places the block over the next frames, as heights get measured.
    const placed = await until(() => atBlock(expected) && performance.now(), 5000);
    if (placed) result.atBlockMs = placed - clickedAt;
    result.top = topText();
    if (mode === "reader") {
      const paneTop = paneOf().getBoundingClientRect().top;
      const norm = (el) => el.textContent.replace(/[^\p{L}\p{N}]/gu, "");
      const els = [...document.querySelectorAll(".reader-page [data-offset]")];
      const top = els.find((el) => el.getBoundingClientRect().bottom > paneTop + 1 && norm(el) !== "");
      const want = els.find((el) => expected && samePrefix(norm(el), expected));
      result.detail = { topBlock: top?.dataset.block, wantBlock: want?.dataset.block, wantDy: want ? want.getBoundingClientRect().top - paneTop : null, scrollTop: paneOf().scrollTop };
    }
    await sleep(typed ? typed * PLAN.keyDelayMs + 1500 : 1000);
    const beat = stop();
    result.longestTaskMs = beat.longest;
    result.longTasks = beat.long;
    result.modeOn = modeOn(mode);
    return result;
  }

  async function run() {
    await until(() => marks("tolva:mount-done") > 0 && shows.rich(), PLAN.openTimeoutMs, () => sleep(50));
    await sleep(2000);
    // A block about the middle of the document at the top of the rich pane.
    const pane = document.getElementById("rich-pane");
    for (let i = 0; i < 3; i++) {
      pane.scrollTop = pane.scrollHeight * 0.45;
      await nextFrame();
      await sleep(500);
    }
    // A few pixels into the block at the top, so which block that is does not hang on a rounding.
    const paneTop = pane.getBoundingClientRect().top;
    const first = [...document.querySelectorAll("#editor .ProseMirror > *")].find((el) => el.getBoundingClientRect().bottom > paneTop + 1);
    if (first) pane.scrollTop += first.getBoundingClientRect().top - paneTop + 4;
    await nextFrame();
    await sleep(500);
    const expected = await until(topText, 10_000);
    post({ op: "pss", label: "rich" });
    const steps = [];
    for (const mode of PLAN.steps) {
      const step = await switchTo(mode, expected);
      if (step.typed) {
        // Typed keys make the document pending; once saved, the runner counts them in the file.
        await until(saved, 60_000, () => sleep(100));
        post({ op: "count", label: steps.length });
      }
      post({ op: "pss", label: mode });
      steps.push(step);
      await sleep(1500);
    }
    post({ op: "result", expected, steps });
  }

  const start = () => run().catch((e) => post({ op: "result", error: String(e?.stack ?? e) }));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
