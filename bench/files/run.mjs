#!/usr/bin/env node
// Folder benchmark against the testhost: opening a folder of 100,000 files in
// 5,000 folders, and the watcher while 1,000 files change.
//
//   node bench/files/run.mjs [--folders 5000] [--files-per-folder 20] [--changes 1000] [--keep]
//
// Figures:
// - set_root answer: how long the command itself takes;
// - longest answer of a cheap command sent every 5 ms meanwhile: how long the
//   shell's main thread (the window) was held;
// - root listing and quick-open list (list_dir, list_documents) after opening;
// - watching complete: from set_root until a change in the last folder walked
//   reaches the window as fs-changed;
// - change latency: 1,000 files written by another process; from the first
//   and the last write to the fs-changed that names their folders.
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { startTesthost } from "../../e2e/lib/testhost.mjs";

const arg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at >= 0 ? Number(process.argv[at + 1]) : fallback;
};
const FOLDERS = arg("--folders", 5000);
const PER_FOLDER = arg("--files-per-folder", 20);
const CHANGES = arg("--changes", 1000);
const TOP = Math.ceil(Math.sqrt(FOLDERS));

const ms = (x) => `${x.toFixed(1)} ms`;

async function makeTree(root) {
  const folders = [];
  for (let i = 0; i < FOLDERS; i++) folders.push(path.join(root, `top-${String(i % TOP).padStart(3, "0")}`, `sub-${String(i).padStart(5, "0")}`));
  const started = performance.now();
  for (let i = 0; i < folders.length; i += 100) {
    await Promise.all(
      folders.slice(i, i + 100).map(async (folder) => {
        await mkdir(folder, { recursive: true });
        for (let f = 0; f < PER_FOLDER; f++) await writeFile(path.join(folder, `note-${f}.md`), `# ${f}\n`);
      }),
    );
  }
  console.log(`tree: ${FOLDERS} folders, ${FOLDERS * PER_FOLDER} files, made in ${ms(performance.now() - started)}`);
  return folders;
}

/** Sends a cheap main-thread command back to back until stopped; answers the slowest round trip. */
function pinger(host) {
  let stop = false;
  let worst = 0;
  let count = 0;
  const done = (async () => {
    while (!stop) {
      if (host.process.exitCode !== null || host.process.signalCode) {
        throw new Error(`testhost ended: ${host.process.exitCode ?? host.process.signalCode}\n${host.stderr.slice(-3000)}`);
      }
      const t0 = performance.now();
      const r = await host.ipc("list_pinned", {});
      if (r.status !== 200) throw new Error(`list_pinned answered ${r.status}`);
      worst = Math.max(worst, performance.now() - t0);
      count += 1;
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  })();
  done.catch(() => {}); // reported by the caller
  return async () => {
    stop = true;
    await done;
    return { worst, count };
  };
}

/** Every fs-changed the window receives, with the time it arrived, read as it comes. */
async function collectChanges(host) {
  const controller = new AbortController();
  const res = await host.fetch("/events?window=doc-0", { signal: controller.signal });
  if (res.status !== 200) throw new Error(`/events answered ${res.status}`);
  const seen = [];
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  (async () => {
    let buffer = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += value;
      let cut;
      while ((cut = buffer.indexOf("\n\n")) >= 0) {
        const block = buffer.slice(0, cut);
        buffer = buffer.slice(cut + 2);
        const lines = block.split("\n");
        const event = lines.find((l) => l.startsWith("event:"))?.slice(6).trim();
        const data = lines.filter((l) => l.startsWith("data:")).map((l) => l.slice(5).replace(/^ /, "")).join("\n");
        if (event === "fs-changed") seen.push({ at: Date.now(), payload: JSON.parse(data) });
      }
    }
  })().catch(() => {});
  return { seen, close: () => controller.abort() };
}

/** The first fs-changed from index `from` on that satisfies `want`, or null after `timeoutMs`. */
async function changeWhere(changes, from, want, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const hit = changes.seen.slice(from).find((c) => want(c.payload));
    if (hit) return hit;
    if (Date.now() > deadline) return null;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

function otherProgram(script, ...args) {
  return new Promise((resolve, reject) =>
    execFile(process.execPath, ["-e", script, ...args], { timeout: 120_000, maxBuffer: 1 << 20 }, (err, out, stderr) =>
      err ? reject(new Error(`${err.message}\n${stderr}`)) : resolve(out),
    ),
  );
}

const work = await mkdtemp(path.join(tmpdir(), "nw-bench-files-"));
const keep = process.argv.includes("--keep");
const root = path.join(work, "tree");
let host;
try {
  const folders = await makeTree(root);
  // Started with the folder, so the window may open it (as a folder dropped or passed on the command line).
  host = await startTesthost({ args: [root], cwd: work });
  const init = await host.ipc("window_init", {});
  if (init.status !== 200) throw new Error(init.text);
  const changes = await collectChanges(host);

  // Baseline: the cheap command on an idle shell.
  const idle = pinger(host);
  await new Promise((resolve) => setTimeout(resolve, 500));
  const baseline = await idle();

  const stopPing = pinger(host);
  const t0 = performance.now();
  const opened = await host.ipc("set_root", { path: root });
  const setRootMs = performance.now() - t0;
  if (opened.status !== 200) throw new Error(opened.text);
  const t1 = performance.now();
  const listing = await host.ipc("list_dir", { path: root });
  const listMs = performance.now() - t1;
  const t2 = performance.now();
  const documents = await host.ipc("list_documents", { root });
  const documentsMs = performance.now() - t2;

  // Poke the last folder until the window hears of it: from then on the whole tree is watched.
  const last = folders[folders.length - 1];
  let watchedMs = NaN;
  for (let n = 0; n < 300 && Number.isNaN(watchedMs); n++) {
    const from = changes.seen.length;
    await writeFile(path.join(last, `poke-${n}.md`), "x");
    const hit = await changeWhere(changes, from, (p) => p.dirs.includes(last), 500);
    if (hit) watchedMs = performance.now() - t0;
  }
  const held = await stopPing();

  // 1,000 files changed by another program across the tree.
  await new Promise((resolve) => setTimeout(resolve, 600));
  const targets = [];
  for (let i = 0; i < CHANGES; i++) targets.push(path.join(folders[(i * 7) % folders.length], `note-${i % PER_FOLDER}.md`));
  const wantDirs = new Set(targets.map((p) => path.dirname(p)));
  const script = `
    const fs = require("node:fs");
    const files = JSON.parse(process.argv[1]);
    const first = Date.now();
    for (const f of files) fs.writeFileSync(f, "# changed " + first + "\\n");
    console.log(JSON.stringify({ first, last: Date.now() }));`;
  const writer = otherProgram(script, JSON.stringify(targets));
  const from = changes.seen.length;
  const heard = new Set();
  let allHeardAt = NaN;
  const deadline = Date.now() + 60_000;
  while (heard.size < wantDirs.size && Date.now() < deadline) {
    for (const c of changes.seen.slice(from)) {
      for (const d of c.payload.dirs) if (wantDirs.has(d)) heard.add(d);
      if (heard.size === wantDirs.size && Number.isNaN(allHeardAt)) allHeardAt = c.at;
    }
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  const firstEventAt = changes.seen[from]?.at ?? NaN;
  const eventCount = changes.seen.length - from;
  const { first, last: lastWrite } = JSON.parse(await writer);
  changes.close();

  const load = loadavg().map((x) => x.toFixed(2)).join(", ");
  console.log(`machine load (1, 5, 15 min): ${load}; ${(await import("node:os")).cpus().length} cores`);
  console.log(`cheap command on an idle shell: slowest ${ms(baseline.worst)} of ${baseline.count}`);
  console.log(`set_root answered after          ${ms(setRootMs)}`);
  console.log(`slowest cheap command meanwhile   ${ms(held.worst)} (${held.count} sent until watching was complete)`);
  console.log(`root listing (list_dir)           ${ms(listMs)}, ${listing.body.length} entries`);
  console.log(`quick-open list (list_documents)  ${ms(documentsMs)}, ${documents.body.length} paths`);
  console.log(`watching complete after           ${ms(watchedMs)} (a change in the last folder reached the window)`);
  console.log(
    `${CHANGES} files changed in ${wantDirs.size} folders (writes took ${lastWrite - first} ms): ` +
      `first fs-changed ${firstEventAt - first} ms after the first write, ` +
      `all folders reported ${allHeardAt - lastWrite} ms after the last write, ${eventCount} events, ${heard.size}/${wantDirs.size} folders`,
  );
} catch (e) {
  if (host && host.process.exitCode !== null || host?.process.signalCode) console.error(`testhost ended: ${host.process.exitCode ?? host.process.signalCode}\n${host.stderr}`);
  throw e;
} finally {
  await host?.stop();
  if (!keep) await rm(work, { recursive: true, force: true });
  else console.log(`kept ${work}`);
}
