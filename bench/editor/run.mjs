#!/usr/bin/env node
// Editor benchmark: builds the benchmark page, serves it on 127.0.0.1 and
// drives Debian's Chromium through it, once per document size and editor kind
// (the program's rich editor and the plain editor kit on the same text, in
// the same run). Prints one table; the raw figures go to dist/results.json.
//
//   node bench/editor/run.mjs [sizes in bytes, e.g. 100000 1000000]
//
// Needs the page's packages (page/node_modules) and playwright-core from e2e/.

import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { buildBenchPage, dist, serveBenchPage } from "./serve.mjs";

const { chromium } = await import(new URL("../../e2e/node_modules/playwright-core/index.mjs", import.meta.url).href);

const SIZES = process.argv.slice(2).map(Number).filter((n) => n > 0);
const sizes = SIZES.length > 0 ? SIZES : [100_000, 1_000_000, 2_000_000];
const KINDS = ["ours", "plain"];
const RUN_TIMEOUT_MS = 15 * 60_000;

// 1. Build the page, 2. serve it.
buildBenchPage();
const { server, url } = await serveBenchPage();

// 3. Measure, each run in a fresh page.
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const results = [];
try {
  for (const bytes of sizes) {
    for (const kind of KINDS) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      page.setDefaultTimeout(RUN_TIMEOUT_MS);
      page.on("pageerror", (e) => console.error(`[${kind} ${bytes}] page error:`, e.message));
      await page.goto(url);
      await page.waitForFunction(() => Boolean(window.__bench));
      process.stderr.write(`${kind} ${bytes} bytes … `);
      const result = await page.evaluate(([k, b]) => window.__bench.run(k, b), [kind, bytes]);
      process.stderr.write(`${Math.round(result.firstPaintMs)} ms to first paint\n`);
      results.push(result);
      await context.close();
    }
  }
} finally {
  await browser.close();
  server.close();
}
writeFileSync(join(dist, "results.json"), JSON.stringify(results, null, 2));

// 4. Report.
const ms = (v) => (v >= 1000 ? `${(v / 1000).toFixed(2)} s` : `${Math.round(v)} ms`);
const rows = [
  ["characters / top-level blocks", (r) => `${r.chars} / ${r.blocks}`],
  ["first painted screen", (r) => ms(r.firstPaintMs)],
  ["placeholders on that screen; blocks rendered for real", (r) => `${r.firstScreenPlaceholders}; ${r.realBlocksAtFirstPaint}`],
  ["total parse time", (r) => ms(r.parseMs)],
  ["longest wait of a zero-delay timer while parsing", (r) => ms(r.parseLongestGapMs)],
  ["five longest gaps while parsing; gaps over 50 ms", (r) => `${r.parseTopGapsMs.join(", ")} ms; ${r.parseGapsOver50}`],
  ["longest long task while parsing", (r) => (r.parseLongestTaskMs > 0 ? ms(r.parseLongestTaskMs) : "none ≥ 50 ms")],
  ["longest long task while opening (view included)", (r) => (r.openLongestTaskMs > 0 ? ms(r.openLongestTaskMs) : "none ≥ 50 ms")],
  ["serialise whole document, cold", (r) => ms(r.serializeTotalMs)],
  ["largest serializer slice", (r) => ms(r.serializeLargestSliceMs)],
  ["blocks re-serialised after a 1-char edit", (r) => `${r.reserializedBlocks} (${ms(r.reserializeMs)})`],
];
const chromiumVersion = browser.version?.() ?? "";
console.log(`\nEditor benchmark, headless Chromium ${chromiumVersion}, ${new Date().toISOString().slice(0, 10)}\n`);
for (const bytes of sizes) {
  const ours = results.find((r) => r.bytes >= bytes * 0.99 && r.bytes < bytes * 1.2 && r.kind === "ours");
  const plain = results.find((r) => r.bytes === ours?.bytes && r.kind === "plain");
  if (!ours || !plain) continue;
  console.log(`### ${(ours.bytes / 1e6).toFixed(2)} MB (${ours.bytes} bytes)\n`);
  console.log("| measure | rich editor | plain kit |\n| --- | --- | --- |");
  for (const [label, cell] of rows) console.log(`| ${label} | ${cell(ours)} | ${cell(plain)} |`);
  console.log("");
}
