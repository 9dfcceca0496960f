#!/usr/bin/env node
// Views benchmark: the reader view opening a 20 MB document (beside raw
// marked on the same text, in the same page) and the source editor opening
// 10 KB, 1 MB and 20 MB with keystroke latency, in Debian's headless Chromium.
// Prints one table; the raw figures go to dist/results.json.
//
//   node bench/views/run.mjs

import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { buildBenchPage, serveFolder } from "../lib/serve.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const dist = join(here, "dist");
const { chromium } = await import(new URL("../../e2e/node_modules/playwright-core/index.mjs", import.meta.url).href);

const READER_BYTES = 20_000_000;
// 10 KB is the baseline: what the machine and the editor cost on a short note.
const SOURCE_BYTES = [10_000, 1_000_000, 20_000_000];
const KEYSTROKES = 200;
const RUN_TIMEOUT_MS = 15 * 60_000;

if (!buildBenchPage(here, dist).ok) process.exit(1);
const server = await serveFolder(dist);
const url = server.url;

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const results = [];
async function inPage(label, run) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(RUN_TIMEOUT_MS);
  page.on("pageerror", (e) => console.error(`[${label}] page error:`, e.message));
  await page.goto(url);
  await page.waitForFunction(() => Boolean(window.__bench));
  process.stderr.write(`${label} … `);
  const result = await run(page);
  process.stderr.write("done\n");
  results.push(result);
  await context.close();
}
try {
  await inPage(`reader ${READER_BYTES}`, (page) => page.evaluate((b) => window.__bench.reader(b), READER_BYTES));
  for (const bytes of SOURCE_BYTES) {
    await inPage(`source ${bytes}`, async (page) => {
      const opened = await page.evaluate((b) => window.__bench.source(b), bytes);
      await page.evaluate(() => window.__bench.resetLatencies());
      for (let i = 0; i < KEYSTROKES; i += 1) {
        await page.keyboard.press(i % 10 === 9 ? "Backspace" : "x");
        await page.waitForTimeout(20);
      }
      await page.waitForTimeout(200);
      return { ...opened, keys: await page.evaluate(() => window.__bench.latencies()) };
    });
  }
} finally {
  await browser.close();
  server.close();
}
writeFileSync(join(dist, "results.json"), JSON.stringify(results, null, 2));

const ms = (v) => (v >= 1000 ? `${(v / 1000).toFixed(2)} s` : `${Math.round(v)} ms`);
const met = (ok) => (ok ? "met" : "not met");
const r = results.find((x) => x.view === "reader");
console.log(`\nViews benchmark, headless Chromium ${browser.version?.() ?? ""}, ${new Date().toISOString().slice(0, 10)}\n`);
if (r) {
  console.log(`### Reader, ${(r.bytes / 1e6).toFixed(1)} MB (${r.chars} characters)\n`);
  console.log("| measure | value |\n| --- | --- |");
  console.log(`| raw marked: parse to HTML (main thread) | ${ms(r.rawParseMs)} |`);
  console.log(`| raw marked: lexer only | ${ms(r.rawLexMs)} |`);
  console.log(`| reader: lead shown | ${ms(r.leadMs)} |`);
  console.log(`| reader: first page shown | ${ms(r.firstPageMs)} |`);
  console.log(`| reader: fully indexed (page index and headings) | ${ms(r.indexedMs)} (${(r.indexedMs / r.rawParseMs).toFixed(2)}× raw parse; target ≤ 2×: ${met(r.indexedMs <= 2 * r.rawParseMs)}) |`);
  console.log(`| reader: word count arrived | ${ms(r.wordsMs)} (${r.words} words) |`);
  console.log(`| longest main-thread task while opening | ${r.openLongestTaskMs > 0 ? ms(r.openLongestTaskMs) : "none ≥ 50 ms"} (target < 50 ms: ${met(r.openLongestTaskMs < 50)}) |`);
  console.log(`| longest main-thread task scrolling 30 screens | ${r.scrollLongestTaskMs > 0 ? ms(r.scrollLongestTaskMs) : "none ≥ 50 ms"} |`);
  console.log("");
}
const sources = results.filter((x) => x.view === "source");
if (sources.length) {
  console.log("### Source editor\n");
  console.log(`| measure | ${sources.map((s) => `${(s.bytes / 1e6).toFixed(1)} MB`).join(" | ")} |`);
  console.log(`| --- |${sources.map(() => " --- |").join("")}`);
  console.log(`| text built (in slices) | ${sources.map((s) => ms(s.builtMs)).join(" | ")} |`);
  console.log(`| first paint | ${sources.map((s) => ms(s.firstPaintMs)).join(" | ")} |`);
  console.log(`| word count arrived | ${sources.map((s) => `${ms(s.wordsMs)} (${s.words})`).join(" | ")} |`);
  console.log(`| longest task while opening (word count included) | ${sources.map((s) => (s.openLongestTaskMs > 0 ? ms(s.openLongestTaskMs) : "none ≥ 50 ms")).join(" | ")} |`);
  console.log(`| keystroke to next frame, median / 95th percentile (${KEYSTROKES} keys mid-document) | ${sources.map((s) => `${s.keys.median.toFixed(1)} / ${s.keys.p95.toFixed(1)} ms`).join(" | ")} |`);
  console.log("");
}
