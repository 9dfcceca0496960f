#!/usr/bin/env node
// The engine benchmark: the rich editor in the desktop program's engine
// (WebKitGTK, in build/bin/notewisp-benchhost on a private Xvfb display, keys
// sent as real X events with xdotool) beside Chromium (keys through its input
// pipeline), in the same run, on the same page and documents. Per document:
// first screen, fully editable, keystroke latency (keydown to the next
// painted frame, one key at a time in the middle of the document), Page Down
// to a pane without placeholders, and PSS of all the engine's processes.
//
//   node bench/editor/desktop.mjs [--runs N] [--keys N] [--engines webkit,chromium] [--plain] [sizes in bytes]
//
// A size written as small:BYTES is a document of many small blocks (about
// 12,000 top-level blocks per MB, see generate.ts) in place of long notes; by
// default 20 KB and 1 MB of it follow the long notes, so a keystroke's cost
// can be read against the number of blocks.
// --profile adds, per run, where a keystroke's time goes (see main.ts).
// --serial-parse opens without the parse workers, all parsing on the page.
// --plain adds the plain editor kit in WebKitGTK too (it is always measured in
// Chromium). Raw figures go to bench/editor/dist/desktop-results.json.
// Needs a built tree (make build) and playwright-core from e2e/.

import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startDisplay } from "../lib/display.mjs";
import { median, ms, pct } from "../lib/figures.mjs";
import { descendants, pssMb } from "../lib/proc.mjs";
import { runReaderBench } from "../reader/desktop.mjs";
import { buildBenchPage, dist, serveBenchPage } from "./serve.mjs";
import { viewSwitches } from "../switch/run.mjs";
import { paintBench } from "../paint/run.mjs";
import { commandLine } from "../lib/args.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const { chromium } = await import(new URL("../../e2e/node_modules/playwright-core/index.mjs", import.meta.url).href);

const argv = process.argv.slice(2);
const { option, flag } = commandLine(argv);
const runs = Number(option("--runs", "1"));
const keys = Number(option("--keys", "200"));
const engines = option("--engines", "webkit,chromium").split(",");
const plainInWebkit = flag("--plain");
const withReader = !flag("--no-reader");
const profile = flag("--profile");
const serialParse = flag("--serial-parse");
// View switches at 1 MB follow the editor rows (see bench/switch/run.mjs).
const switches = !flag("--no-switches");
// Then what the desktop program's own window paints (see bench/paint/run.mjs).
const paint = !flag("--no-paint");
const query = [profile ? "profile" : "", serialParse ? "serial-parse" : ""].filter(Boolean);
const host = join(here, "../../build/bin/notewisp-benchhost");
/** Documents to open: { shape, bytes }, from "1000000" or "small:1000000". */
const sizes = argv
  .map((a) => {
    const [shape, bytes] = a.includes(":") ? a.split(":") : ["long", a];
    return { shape, bytes: Number(bytes) };
  })
  .filter((s) => s.bytes > 0 && (s.shape === "long" || s.shape === "small"));
if (sizes.length === 0) {
  for (const bytes of [100_000, 1_000_000, 2_000_000]) sizes.push({ shape: "long", bytes });
  for (const bytes of [20_000, 1_000_000]) sizes.push({ shape: "small", bytes });
}
const RUN_TIMEOUT_MS = 30 * 60_000;

// ---- the page, and what it asks of the runner --------------------------------------------

let current = null; // { key(name), pss(), done(result) } of the run in progress
buildBenchPage({ readable: profile });
const { server, url } = await serveBenchPage({
  "/key": (q) => current.key(q.get("name")),
  "/pss": () => current.pss(),
  "/result": (_q, body) => current.done(JSON.parse(body)),
});

// ---- WebKitGTK ------------------------------------------------------------------------

let display = null;
let stopDisplay = null;

const xdotool = (...args) => spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });

async function runWebkit(kind, { shape, bytes }) {
  if (!display) ({ display, stop: stopDisplay } = await startDisplay());
  const home = mkdtempSync(join(tmpdir(), "nw-bench-home-"));
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_CACHE_HOME: join(home, "cache"), XDG_DATA_HOME: join(home, "data") };
  const app = spawn(host, [`${url}?${[`engine=${kind},${bytes},${keys},${shape}`, ...query].join("&")}`], { env, stdio: ["ignore", "pipe", "inherit"] });
  let window = "";
  const result = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`webkit ${kind} ${bytes}: no result in time`)), RUN_TIMEOUT_MS);
    app.on("exit", () => reject(new Error(`webkit ${kind} ${bytes}: the host ended`)));
    current = {
      key(name) {
        if (!window) {
          window = xdotool("search", "--onlyvisible", "--name", "^notewisp-benchhost$").stdout.trim().split("\n")[0] ?? "";
          xdotool("windowfocus", "--sync", window);
        }
        xdotool("key", name);
      },
      pss: () => pssMb([app.pid, ...descendants(app.pid)]),
      done(r) {
        clearTimeout(timer);
        resolve(r);
      },
    };
  });
  try {
    return await result;
  } finally {
    app.kill("SIGTERM");
    await new Promise((r) => (app.exitCode !== null ? r() : app.once("exit", r)));
    rmSync(home, { recursive: true, force: true });
  }
}

// ---- Chromium --------------------------------------------------------------------------

let browser = null;
const CHROMIUM_KEYS = { x: "x", Page_Down: "PageDown" };
async function runChromium(kind, { shape, bytes }) {
  browser ??= await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  const page = await context.newPage();
  page.setDefaultTimeout(RUN_TIMEOUT_MS);
  page.on("pageerror", (e) => console.error(`[chromium ${kind} ${bytes}] page error:`, e.message));
  current = {
    key: (name) => page.keyboard.press(CHROMIUM_KEYS[name] ?? name),
    pss: () => pssMb(descendants(process.pid, (p) => /^chrom/.test(p.comm))),
  };
  try {
    await page.goto(query.length ? `${url}?${query.join("&")}` : url);
    await page.waitForFunction(() => Boolean(window.__bench));
    return await page.evaluate(([k, b, n, s]) => window.__bench.engine(k, b, n, s), [kind, bytes, keys, shape]);
  } finally {
    await context.close();
  }
}

// ---- the runs --------------------------------------------------------------------------

const columns = [];
for (const engine of engines) {
  for (const kind of engine === "chromium" || plainInWebkit ? ["ours", "plain"] : ["ours"]) columns.push({ engine, kind });
}
const results = [];
try {
  for (const size of sizes) {
    for (let run = 0; run < runs; run++) {
      for (const { engine, kind } of columns) {
        const label = `${size.shape === "small" ? "small blocks, " : ""}${size.bytes} bytes`;
        process.stderr.write(`${engine} ${kind} ${label}, run ${run + 1} … `);
        const r = engine === "webkit" ? await runWebkit(kind, size) : await runChromium(kind, size);
        if (r.error) throw new Error(`${engine} ${kind} ${label}: ${r.error}`);
        results.push({ engine, run, ...r, size });
        process.stderr.write(`first screen ${Math.round(r.firstScreenMs)} ms, editable ${Math.round(r.fullyEditableMs)} ms\n`);
        if (r.profile) console.error(JSON.stringify(r.profile, null, 1));
      }
    }
  }
} finally {
  await browser?.close();
  server.close();
  stopDisplay?.();
}
writeFileSync(join(dist, "desktop-results.json"), JSON.stringify(results, null, 2));
// The reader view's rows (bench/reader/desktop.mjs, printed as they are measured); --no-reader leaves them out.
if (withReader) await runReaderBench({ runs, engines });

// ---- the report: per size, one column per engine and editor, medians over the runs ----------------

const across = (rs, f) => median(rs.map(f));
const rows = [
  ["first screen", (rs) => ms(across(rs, (r) => r.firstScreenMs))],
  ["fully editable", (rs) => ms(across(rs, (r) => r.fullyEditableMs))],
  ["keystroke median / p95", (rs) => `${ms(across(rs, (r) => median(r.keyMs)))} / ${ms(across(rs, (r) => pct(r.keyMs, 95)))}`],
  ["keys landed / typed", (rs) => `${across(rs, (r) => r.keysLanded)} / ${keys}`],
  [
    "Page Down to content, median / max (misses: no content within 2 s)",
    (rs) => {
      const missed = across(rs, (r) => r.pageDownMs.filter((x) => !Number.isFinite(x)).length);
      return `${ms(across(rs, (r) => median(r.pageDownMs)))} / ${ms(across(rs, (r) => pct(r.pageDownMs, 100)))}${missed ? ` (${missed} missed)` : ""}`;
    },
  ],
  ["frames with placeholders in view (10 Page Downs)", (rs) => `${across(rs, (r) => r.pageDownBlankFrames)}`],
  ["PSS empty / open / added", (rs) => `${across(rs, (r) => r.pssEmptyMb)} / ${across(rs, (r) => r.pssOpenMb)} / ${across(rs, (r) => r.pssOpenMb - r.pssEmptyMb)} MB`],
];
const name = ({ engine, kind }) => `${engine === "webkit" ? "WebKitGTK" : "Chromium"} ${kind === "ours" ? "rich editor" : "plain kit"}`;
console.log(`\nEngine benchmark, ${new Date().toISOString().slice(0, 16)}Z, ${runs} run(s) each (medians across runs), ${keys} keys\n`);
for (const size of sizes) {
  const cells = columns.map((c) => results.filter((r) => r.size === size && r.engine === c.engine && r.kind === c.kind));
  const first = cells.find((c) => c.length)?.[0];
  if (!first) continue;
  const shape = size.shape === "small" ? ", many small blocks" : "";
  console.log(`### ${(first.bytes / 1e6).toFixed(2)} MB${shape}, ${first.blocks} top-level blocks\n`);
  console.log(`| measure | ${columns.map(name).join(" | ")} |\n| --- |${columns.map(() => " --- |").join("")}`);
  for (const [label, cell] of rows) console.log(`| ${label} | ${cells.map((rs) => (rs.length ? cell(rs) : "–")).join(" | ")} |`);
  console.log("");
}
if (switches) console.log(`${(await viewSwitches({ engines, runs })).join("\n")}\n`);
if (paint) console.log(`${(await paintBench({ runs })).join("\n")}\n`);
