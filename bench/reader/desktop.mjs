#!/usr/bin/env node
// The reader rows of the engine benchmark: a document opened in the reader
// view in the desktop program's engine (WebKitGTK, build/bin/notewisp-benchhost
// on a private Xvfb display) beside Chromium, in the same run, on the same
// page (bench/reader) and texts: the READMEs of the page's packages, 2.3 MB,
// and the same repeated to 20 MB (see corpus.mjs). Per document: first
// screen, the outline listed, word count shown, the page index in place, the
// longest time the page's thread was busy while the reader paged, the last
// page shown once the pane is scrolled to its end, and (for
// WebKitGTK) the web process's memory until the outline is listed and over
// the whole run.
//
//   node bench/reader/desktop.mjs [--runs N] [--engines webkit,chromium] [--timeout SECONDS] [sizes in bytes]
//
// A run that has not shown the word count after --timeout seconds (default
// 900) is reported as such, with its first screen.
// bench/editor/desktop.mjs (make bench-desktop) runs it after the editor rows.
// Needs a built tree (make build) and playwright-core from e2e/.

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { startDisplay } from "../lib/display.mjs";
import { median, ms } from "../lib/figures.mjs";
import { buildBenchPage, serveFolder } from "../lib/serve.mjs";
import { readmeText } from "./corpus.mjs";
import { commandLine } from "../lib/args.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const host = join(here, "../../build/bin/notewisp-benchhost");
export const READER_SIZES = [2_300_000, 20_000_000];


/** Ends the process group led by `pid` (a host started here) and waits until all of it is gone. */
async function stopGroup(pid) {
  const signal = (s) => {
    try {
      process.kill(-pid, s);
      return true;
    } catch {
      return false;
    }
  };
  signal("SIGTERM");
  for (let waited = 0; signal(0); waited += 100) {
    if (waited === 5000) signal("SIGKILL");
    await new Promise((r) => setTimeout(r, 100));
  }
}


/** The resident memory (bytes) of the web processes in process group `group`, summed. */
function webProcessBytes(group) {
  let total = 0;
  for (const pid of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[2]) !== group || !stat.includes("(WebKitWebProces")) continue;
      const rss = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
      if (rss) total += Number(rss[1]) * 1024;
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

/**
 * Samples the web process's memory every 200 ms: its peak until `outlined()`
 * first holds, and its peak over the whole run.
 */
function sampleMemory(group, outlined) {
  let beforeOutline = 0;
  let peak = 0;
  const timer = setInterval(() => {
    const bytes = webProcessBytes(group);
    peak = Math.max(peak, bytes);
    if (!outlined()) beforeOutline = peak;
  }, 200);
  return () => {
    clearInterval(timer);
    return { memoryToOutline: beforeOutline, memoryPeak: peak };
  };
}

/** Runs the reader rows; answers the raw results and prints one table per document. */
export async function runReaderBench({ runs = 1, engines = ["webkit", "chromium"], sizes = READER_SIZES, timeoutS = 900 } = {}) {
  const dist = mkdtempSync(join(tmpdir(), "nw-bench-reader-"));
  const built = buildBenchPage(here, dist);
  if (!built.ok) throw new Error("building the reader benchmark page failed");
  for (const bytes of sizes) writeFileSync(join(dist, `readmes-${bytes}.md`), readmeText(bytes));

  let run = null; // { progress, finish(result) } of the run under way
  const server = await serveFolder(dist, {
    "/progress": (body) => Object.assign(run.progress, JSON.parse(body)),
    "/result": (body) => run.finish(JSON.parse(body)),
  });
  let display = null;
  let browser = null;

  /** The page's result, what it had posted when `timeoutS` ran out, or `ended`'s failure (the engine gone). */
  const resultOf = (ended) => {
    const progress = {};
    let timer;
    return Promise.race([
      new Promise((resolve) => {
        run = { progress, finish: resolve };
        timer = setTimeout(() => resolve({ ...progress, timedOut: true }), timeoutS * 1000);
      }),
      ended,
    ]).finally(() => clearTimeout(timer));
  };

  const runWebkit = async (file) => {
    display ??= await startDisplay();
    const home = mkdtempSync(join(tmpdir(), "nw-bench-home-"));
    const env = { ...process.env, DISPLAY: display.display, HOME: home, XDG_CACHE_HOME: join(home, "cache"), XDG_DATA_HOME: join(home, "data") };
    // A group of its own: the engine's helper processes go with the host.
    const app = spawn(host, [`${server.url}?reader=${file}`], { env, stdio: ["ignore", "ignore", "inherit"], detached: true });
    const memory = sampleMemory(app.pid, () => run?.progress.outlineMs !== undefined);
    try {
      const result = await resultOf(new Promise((_, reject) => app.on("exit", () => reject(new Error(`webkit ${file}: the host ended`)))));
      return { ...result, ...memory() };
    } finally {
      memory();
      await stopGroup(app.pid);
      rmSync(home, { recursive: true, force: true });
    }
  };

  const runChromium = async (file) => {
    if (!browser) {
      const { chromium } = await import(new URL("../../e2e/node_modules/playwright-core/index.mjs", import.meta.url).href);
      browser = await chromium.launch({
        executablePath: "/usr/bin/chromium",
        headless: true,
        args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
      });
    }
    const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
    const page = await context.newPage();
    try {
      const result = resultOf(new Promise(() => undefined));
      await page.goto(`${server.url}?reader=${file}`);
      return await result;
    } finally {
      await context.close();
    }
  };

  const results = [];
  try {
    for (const bytes of sizes) {
      for (let run = 0; run < runs; run += 1) {
        for (const engine of engines) {
          process.stderr.write(`reader, ${engine}, ${bytes} bytes, run ${run + 1} … `);
          const r = engine === "webkit" ? await runWebkit(`readmes-${bytes}.md`) : await runChromium(`readmes-${bytes}.md`);
          if (r.error) throw new Error(`reader ${engine} ${bytes}: ${r.error}`);
          results.push({ engine, run, size: bytes, ...r });
          process.stderr.write(r.timedOut ? `no word count within ${timeoutS} s\n` : `word count shown after ${ms(r.wordsMs)}\n`);
        }
      }
    }
  } finally {
    await browser?.close();
    server.close();
    display?.stop();
    rmSync(dist, { recursive: true, force: true });
  }

  const late = `not within ${timeoutS} s`;
  const mib = (rs, f) => (rs.some((r) => f(r)) ? `${Math.round(median(rs.map(f).filter(Boolean)) / 2 ** 20)} MiB` : "–");
  const cell = (rs, f) => (rs.every((r) => r.timedOut && !Number.isFinite(f(r))) ? late : ms(median(rs.map(f))));
  const rows = [
    ["first screen", (rs) => cell(rs, (r) => r.firstScreenMs)],
    ["page index in place", (rs) => cell(rs, (r) => r.indexMs)],
    ["outline listed", (rs) => `${cell(rs, (r) => r.outlineMs)}${rs.some((r) => r.headings) ? ` (${rs.find((r) => r.headings).headings} headings)` : ""}`],
    ["web process memory until the outline is listed, peak (WebKitGTK)", (rs) => mib(rs, (r) => r.memoryToOutline)],
    ["web process memory over the run, peak (WebKitGTK)", (rs) => mib(rs, (r) => r.memoryPeak)],
    ["word count shown (全文 N 字)", (rs) => `${cell(rs, (r) => r.wordsMs)}${rs.some((r) => r.words) ? ` (${rs.find((r) => r.words).words})` : ""}`],
    ["longest main-thread task (longest zero-delay timer gap)", (rs) => cell(rs, (r) => r.longestTaskMs)],
    ["last page shown, scrolled to the end after the word count", (rs) => (rs.some((r) => r.lastPageMs < 0) ? "not within 20 s" : cell(rs, (r) => r.lastPageMs))],
  ];
  const name = (e) => (e === "webkit" ? "WebKitGTK" : "Chromium");
  console.log(`\nReader view, ${runs} run(s) each (medians across runs)\n`);
  for (const bytes of sizes) {
    const cells = engines.map((e) => results.filter((r) => r.size === bytes && r.engine === e));
    if (!cells.some((c) => c.length)) continue;
    console.log(`### reader, ${(bytes / 1e6).toFixed(1)} MB of READMEs\n`);
    console.log(`| measure | ${engines.map(name).join(" | ")} |\n| --- |${engines.map(() => " --- |").join("")}`);
    for (const [label, show] of rows) console.log(`| ${label} | ${cells.map((rs) => (rs.length ? show(rs) : "–")).join(" | ")} |`);
    console.log("");
  }
  return results;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const argv = process.argv.slice(2);
  const { option } = commandLine(argv);
  const runs = Number(option("--runs", "1"));
  const engines = option("--engines", "webkit,chromium").split(",");
  const timeoutS = Number(option("--timeout", "900"));
  const sizes = argv.map(Number).filter((n) => n > 0);
  if (!existsSync(host)) throw new Error(`${host} is missing: run make build first`);
  await runReaderBench({ runs, engines, timeoutS, ...(sizes.length ? { sizes } : {}) });
}
