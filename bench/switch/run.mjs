#!/usr/bin/env node
// View switches on a long document in the desktop program's engine (WebKitGTK,
// the bench host on a private Xvfb display, clicks and keys as real X events
// with xdotool) beside Chromium, in the same run: the program's own page from
// the test host opens a generated document in the rich editor, then switches
// 编辑→阅读 and 阅读→编辑 (and on through 源码 and 阅读 with --source) by clicks on the
// mode buttons, typing keys while a switch into an editable view runs. Per
// switch: time to the new view's first content and until the block left at
// the top is back at the top, the longest main-thread task, and the keys
// kept (typed during the switch and found in the saved file). With
// --leave-early, 阅读→编辑 is asked for 3 s after 编辑→阅读, while the reader
// may still page the text. The page side is probe.js.
//
//   node bench/switch/run.mjs [--runs N] [--engines webkit,chromium] [--source] [--leave-early] [bytes]
//
// `make bench-desktop` runs it after the editor rows (bench/editor/desktop.mjs).
// Needs a built tree (make build) and playwright-core from e2e/.

import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { startDisplay } from "../lib/display.mjs";
import { median, ms } from "../lib/figures.mjs";
import { descendants, pssMb } from "../lib/proc.mjs";
import { fileURLToPath, pathToFileURL } from "node:url";
import { commandLine } from "../lib/args.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const root = join(here, "../..");
const benchhost = join(root, "build/bin/notewisp-benchhost");
const KEY = "q"; // never in a generated document
const PLAN = { keys: 10, key: KEY, keyDelayMs: 120, switchTimeoutMs: 240_000, openTimeoutMs: 240_000 };
const RUN_TIMEOUT_MS = 20 * 60_000;

const { startTesthost, launchBrowser } = await import(pathToFileURL(join(root, "e2e/lib/testhost.mjs")).href);

async function generate(bytes) {
  const { runnerImport } = await import(pathToFileURL(join(root, "page/node_modules/vite/dist/node/index.js")).href);
  const { module } = await runnerImport(join(root, "bench/editor/generate.ts"), { root: join(root, "page"), configFile: false, logLevel: "silent" });
  return module.generateDocument(bytes, 7);
}

// ---- one run ---------------------------------------------------------------------------

/**
 * Opens `text` through a fresh test host in one engine and follows the probe's
 * requests: `drive` answers clicks and keys, `pss` reads the engine's memory.
 */
async function runOnce(engine, text, steps, drive, plan) {
  const work = mkdtempSync(join(tmpdir(), "nw-switch-"));
  const file = join(work, "long.md");
  writeFileSync(file, text);
  const host = await startTesthost({ args: [file], cwd: work });
  const counts = {};
  const pss = {};
  try {
    const probe = `const PLAN = ${JSON.stringify({ ...PLAN, ...plan, steps })};\n${readFileSync(join(here, "probe.js"), "utf8")}`;
    return await drive(host.pageUrl(), probe, (message, engineMemory) => {
      if (message.op === "count") counts[message.label] = [...readFileSync(file, "utf8")].filter((c) => c === KEY).length;
      if (message.op === "pss") pss[message.label] = engineMemory();
    }).then((result) => ({ ...result, counts, pss }));
  } finally {
    await host.stop();
    rmSync(work, { recursive: true, force: true });
  }
}


function webkitDriver(display) {
  const xdotool = (...args) => spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  return async (url, probe, onMessage) => {
    const home = mkdtempSync(join(tmpdir(), "nw-switch-home-"));
    const script = join(home, "probe.js");
    writeFileSync(script, probe);
    const env = { ...process.env, DISPLAY: display, HOME: home, XDG_CACHE_HOME: join(home, "cache"), XDG_DATA_HOME: join(home, "data"), NOTEWISP_BENCH_SCRIPT: script };
    const app = spawn(benchhost, [url], { env, stdio: ["ignore", "pipe", "inherit"] });
    let window = "";
    const focus = () => {
      window ||= xdotool("search", "--onlyvisible", "--name", "^notewisp-benchhost$").stdout.trim().split("\n")[0] ?? "";
      xdotool("windowfocus", "--sync", window);
    };
    try {
      return await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error("webkit: no result in time")), RUN_TIMEOUT_MS);
        app.on("exit", () => {
          clearTimeout(timer);
          reject(new Error("webkit: the bench host ended"));
        });
        createInterface({ input: app.stdout }).on("line", (line) => {
          if (!line.startsWith("bench-message ")) return;
          const message = JSON.parse(line.slice("bench-message ".length));
          if (message.op === "click") {
            focus();
            xdotool("mousemove", "--sync", String(message.x), String(message.y), "click", "1");
          } else if (message.op === "type") {
            focus();
            // Not waited for: the keys go on while the page switches.
            spawn("xdotool", ["type", "--delay", String(message.delayMs), message.key.repeat(message.count)], { env: { ...process.env, DISPLAY: display }, stdio: "ignore" });
          } else if (message.op === "result") {
            clearTimeout(timer);
            resolve(message);
          }
          onMessage(message, () => pssMb([app.pid, ...descendants(app.pid)]));
        });
      });
    } finally {
      app.kill("SIGTERM");
      await new Promise((r) => (app.exitCode !== null ? r() : app.once("exit", r)));
      rmSync(home, { recursive: true, force: true });
    }
  };
}

function chromiumDriver(browser) {
  return async (url, probe, onMessage) => {
    const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
    try {
      const page = await context.newPage();
      page.on("pageerror", (e) => console.error("[chromium] page error:", e.message));
      const memory = () => pssMb(descendants(process.pid, (p) => /^chrom/.test(p.comm)));
      const result = new Promise((resolve) => {
        void page.exposeBinding("__benchPost", (_source, text) => {
          const message = JSON.parse(text);
          if (message.op === "click") void page.mouse.click(message.x, message.y);
          else if (message.op === "type") {
            void (async () => {
              for (let i = 0; i < message.count; i++) {
                await page.keyboard.press(message.key);
                await new Promise((r) => setTimeout(r, message.delayMs));
              }
            })();
          } else if (message.op === "result") resolve(message);
          onMessage(message, memory);
        });
      });
      await page.addInitScript({ content: probe });
      await page.goto(url);
      return await result;
    } finally {
      await context.close();
    }
  };
}

// ---- all runs and the rows -------------------------------------------------------------

const LABEL = { rich: "编辑", reader: "阅读", source: "源码" };

/**
 * Runs the switches and answers the report's lines (one table). `steps` is
 * the sequence of views switched to from the rich editor.
 */
export async function viewSwitches({ engines = ["webkit", "chromium"], runs = 1, bytes = 1_000_000, source = false, leaveEarly = false } = {}) {
  const steps = source ? ["reader", "rich", "source", "reader", "source", "rich"] : ["reader", "rich"];
  const text = await generate(bytes);
  let display = null;
  let browser = null;
  const results = [];
  try {
    for (let run = 0; run < runs; run++) {
      for (const engine of engines) {
        process.stderr.write(`view switches, ${engine}, ${bytes} bytes, run ${run + 1} … `);
        let drive;
        if (engine === "webkit") drive = webkitDriver((display ??= await startDisplay()).display);
        else drive = chromiumDriver((browser ??= await launchBrowser()));
        const r = await runOnce(engine, text, steps, drive, leaveEarly ? { leaveReaderAfterMs: 3000 } : {});
        if (r.error) throw new Error(`${engine}: ${r.error}`);
        results.push({ engine, ...r });
        process.stderr.write(`${r.steps.map((s) => `${LABEL[s.to]} ${ms(s.shownMs)}`).join(", ")}\n`);
      }
    }
  } finally {
    await browser?.close();
    display?.stop();
  }
  writeFileSync(join(tmpdir(), "notewisp-switch-results.json"), JSON.stringify(results, null, 2));

  const lines = [`### View switches at ${(new TextEncoder().encode(text).length / 1e6).toFixed(2)} MB, ${runs} run(s) each (medians)\n`];
  lines.push(`| measure | ${engines.map((e) => (e === "webkit" ? "WebKitGTK" : "Chromium")).join(" | ")} |`, `| --- |${engines.map(() => " --- |").join("")}`);
  const cell = (engine, f) => median(results.filter((r) => r.engine === engine).map(f));
  let from = "rich";
  steps.forEach((to, i) => {
    const name = `${LABEL[from]}${from === "reader" && leaveEarly ? " (after 3 s)" : ""}→${LABEL[to]}`;
    const row = (label, f) => lines.push(`| ${name}: ${label} | ${engines.map((e) => f(e)).join(" | ")} |`);
    row("new view shown / at the block left / switch done", (e) =>
      [cell(e, (r) => r.steps[i].shownMs), cell(e, (r) => r.steps[i].atBlockMs ?? Number.NaN), cell(e, (r) => r.steps[i].mountedMs)].map(ms).join(" / "),
    );
    row("longest main-thread task", (e) => ms(cell(e, (r) => r.steps[i].longestTaskMs)));
    if (to !== "reader") {
      // Keys found before this switch were kept by an earlier one.
      const before = (r) => Math.max(0, ...Object.entries(r.counts).filter(([j]) => Number(j) < i).map(([, n]) => n));
      row("keys kept / typed", (e) => `${cell(e, (r) => (r.counts[i] ?? 0) - before(r))} / ${PLAN.keys}`);
    }
    from = to;
  });
  return lines;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const argv = process.argv.slice(2);
  const { option, flag } = commandLine(argv);
  const runs = Number(option("--runs", "1"));
  const engines = option("--engines", "webkit,chromium").split(",");
  const source = flag("--source");
  const leaveEarly = flag("--leave-early");
  const bytes = Number(argv.find((a) => Number(a) > 0) ?? 1_000_000);
  console.log(`\n${(await viewSwitches({ engines, runs, bytes, source, leaveEarly })).join("\n")}\n`);
}
