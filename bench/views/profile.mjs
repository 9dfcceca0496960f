#!/usr/bin/env node
// Finds what the longest main-thread stretch is made of while a view opens:
// takes a CPU profile (1 ms sampling) of one run of the views benchmark page
// and prints, for the longest run of busy samples, the functions with the most
// self and total time. For reading long tasks, not a benchmark.
//
//   node bench/views/profile.mjs reader 20000000
//   node bench/views/profile.mjs source 20000000

import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { buildBenchPage, serveFolder } from "../lib/serve.mjs";

const [view = "reader", bytesArg = "20000000"] = process.argv.slice(2);
const bytes = Number(bytesArg);
const here = fileURLToPath(new URL(".", import.meta.url));
const dist = join(here, "dist-profile");
const { chromium } = await import(new URL("../../e2e/node_modules/playwright-core/index.mjs", import.meta.url).href);

process.env.BENCH_NO_MINIFY = "1";
if (!buildBenchPage(here, dist, { quiet: true }).ok) process.exit(1);
const server = await serveFolder(dist);
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });
try {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  page.setDefaultTimeout(10 * 60_000);
  await page.goto(server.url);
  await page.waitForFunction(() => Boolean(window.__bench));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 1000 });
  await cdp.send("Profiler.start");
  const result = await page.evaluate(([v, b]) => (v === "reader" ? window.__bench.reader(b, { skipRaw: true }) : window.__bench.source(b)), [view, bytes]);
  const { profile } = await cdp.send("Profiler.stop");
  writeFileSync(join(dist, `${view}-${bytes}.cpuprofile`), JSON.stringify(profile));
  console.log(JSON.stringify(result));
  report(profile);
} finally {
  await browser.close();
  server.close();
}

function report(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  // FOCUS=name keeps only the samples with that function on the stack.
  const focus = process.env.FOCUS;
  const stackHas = (id, name) => {
    for (; id !== undefined; id = parent.get(id)) if (byId.get(id).callFrame.functionName === name) return true;
    return false;
  };
  const label = (n) => `${n.callFrame.functionName || "(anonymous)"} ${n.callFrame.url.split("/").pop()}:${n.callFrame.lineNumber + 1}`;
  // A task is approximated by a run of consecutive samples under the same
  // entry frame (the child of the root: a timer, a frame callback, a message).
  const entryOf = (id) => {
    let last = id;
    for (let p = parent.get(id); p !== undefined && parent.get(p) !== undefined; p = parent.get(p)) last = p;
    return last;
  };
  const runs = [];
  let t = profile.startTime;
  let run = null;
  profile.samples.forEach((id, i) => {
    t += profile.timeDeltas[i];
    const name = byId.get(id).callFrame.functionName;
    const entry = name === "(idle)" || name === "(program)" || name === "(garbage collector)" ? (run?.entry ?? null) : entryOf(id);
    const busy = name !== "(idle)";
    if (run && (!busy || entry !== run.entry)) (runs.push(run), (run = null));
    if (busy && !run) run = { start: t, end: t, from: i, to: i, entry };
    else if (busy) Object.assign(run, { end: t, to: i });
  });
  if (run) runs.push(run);
  runs.sort((a, b) => b.end - b.start - (a.end - a.start));
  for (const r of runs.slice(0, Number(process.env.RUNS ?? 3))) {
    const self = new Map();
    const total = new Map();
    for (let i = r.from; i <= r.to; i += 1) {
      const dt = profile.timeDeltas[i + 1] ?? 0;
      let n = byId.get(profile.samples[i]);
      if (focus && !stackHas(n.id, focus)) continue;
      self.set(label(n), (self.get(label(n)) ?? 0) + dt);
      const seen = new Set();
      for (let id = n.id; id !== undefined; id = parent.get(id)) {
        const l = label(byId.get(id));
        if (!seen.has(l)) total.set(l, (total.get(l) ?? 0) + dt), seen.add(l);
      }
    }
    const top = (m) => [...m].sort((a, b) => b[1] - a[1]).slice(0, Number(process.env.TOP ?? 14)).map(([k, v]) => `  ${(v / 1000).toFixed(0).padStart(6)} ms  ${k}`).join("\n");
    console.log(`\ntask ${label(byId.get(r.entry) ?? byId.get(profile.samples[r.from]))}, ${((r.end - r.start) / 1000).toFixed(0)} ms at ${((r.start - profile.startTime) / 1000).toFixed(0)} ms\n self:\n${top(self)}\n total:\n${top(total)}`);
  }
}
