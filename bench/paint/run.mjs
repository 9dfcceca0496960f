#!/usr/bin/env node
// What the user sees in the desktop program's own window: build/bin/notewisp
// (not a bench host) on a private Xvfb display (1400×900, no GPU), its window
// 1100×760, driven with real X clicks and keys (xdotool). Paint is read from
// the X server only, by xpaint.c: every damage burst over the document pane is
// captured and reduced per pixel row, so the run knows when the pane first
// showed the new view's text (text-like rows, differing from the picture
// before the action) and from when on it showed the settled picture (for a
// switch: the block left at the top, back at the top). Never the page's DOM
// or its animation frames.
//
// Per document kind (the READMEs of the page's packages, joined, with their
// reference definitions, raw HTML, badges and tables; and generated notes)
// and size:
//   - start the program with the file (exec to painted text; a 3 KB document
//     is the baseline, beside a bare web view set up as the program's showing
//     the same text: when each window appears and when its text shows),
//   - clicks on the mode buttons: 阅读→编辑, 源码→编辑, 编辑→源码, 阅读→源码,
//     编辑→阅读, from a block in the middle of the document,
//   - a click on the document's row in the side list (the folder open, no
//     document), and quick open's Enter (Ctrl+P, the name typed, Enter),
//   - a click on an outline entry of a heading far below while the text
//     still goes in (after a start, and after a click on 编辑), to that
//     heading at the pane's top for good.
// Where the buttons and rows are is read once, before any timed run, through
// the accessibility bus (e2e/lib/atspi.py) in a program of its own; the timed
// programs run without it.
//
//   node bench/paint/run.mjs [--runs N] [--sizes 1000000,3000000] [--kinds readme,generated] [--shots DIR] [--frames] [--no-switches] [--outline-only] [--outline-after MS] [--start-only] [--clocks]
//
// --shots keeps what the pane showed when each step settled; --frames prints
// each switch's frames (XPAINT_DUMP=DIR in the environment keeps their
// pictures). Raw figures go to
// $TMPDIR/notewisp-paint-results.json.
// `make bench-desktop` runs it last (--no-paint leaves it out). On demand only.
// Needs a built tree (make build), Xvfb, xdotool, dbus-daemon and at-spi2-core.

import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath, pathToFileURL } from "node:url";
import { startDisplay } from "../lib/display.mjs";
import { median, ms } from "../lib/figures.mjs";
import { readmeText } from "../reader/corpus.mjs";
import { commandLine } from "../lib/args.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const root = join(here, "../..");
// --build DIR times another build's program (one kept from before a change, say).
let exe = join(root, "build/bin/notewisp");
// A bare web view set up as the program's (its window size, its engine settings: no accelerated compositing
// without a render node), for the start-up baseline.
const bareExe = join(root, "build/bin/notewisp-benchhost");
const SCREEN = { width: 1400, height: 900 };
const WINDOW = { width: 1100, height: 760 };
// The document pane inside the window: right of the side list, below the top
// bar, left of the scroll bar. Views differ in layout, but each paints text there.
const PANE = { x: 275, y: 48, width: 800, height: 707 };
// The split view's preview: the right half of the panes (the file list open, the outline not).
const PREVIEW = { x: 700, y: 48, width: 370, height: 707 };
const MARK = "paintmidpoint"; // in no README and no generated note
// The block left at the top: a line of black squares before the mark, a band
// darker than anything else in the documents, which xpaint finds in the pane.
const BAND = "■".repeat(40);
const QUIET_MS = 2500; // no change but a caret for this long: settled
const LABEL = { reader: "阅读", rich: "编辑", source: "源码", split: "分屏" };
const log = (s) => process.stderr.write(s);

// ---- documents -----------------------------------------------------------------------------

async function generated(bytes) {
  const { runnerImport } = await import(pathToFileURL(join(root, "page/node_modules/vite/dist/node/index.js")).href);
  const { module } = await runnerImport(join(root, "bench/editor/generate.ts"), { root: join(root, "page"), configFile: false, logLevel: "silent" });
  return module.generateDocument(bytes, 7);
}

/** The text with a paragraph of BAND and MARK before the first heading past its middle that no code fence holds. */
function withMark(text) {
  let at = text.length >> 1;
  for (;;) {
    const i = text.indexOf("\n\n#", at);
    if (i < 0) return `${text.slice(0, text.length >> 1)}\n\n${BAND} ${MARK}\n\n${text.slice(text.length >> 1)}`;
    if ((text.slice(0, i).match(/^```/gm) ?? []).length % 2 === 0) return `${text.slice(0, i)}\n\n${BAND} ${MARK}${text.slice(i)}`;
    at = i + 3;
  }
}

/** A 3 KB start: the first README's blocks up to 3,000 bytes. */
function small() {
  const text = readmeText(1);
  const cut = text.lastIndexOf("\n\n", 3000);
  return text.slice(0, cut > 0 ? cut : 3000);
}

const sizeName = (bytes) => (bytes >= 1e6 ? `${+(bytes / 1e6).toFixed(1)}mb` : `${Math.round(bytes / 1e3)}kb`);

// ---- X side --------------------------------------------------------------------------------

function buildHelper(dir) {
  const bin = join(dir, "xpaint");
  const libs = execFileSync("pkg-config", ["--cflags", "--libs", "x11", "xext", "xdamage", "xfixes", "xtst"], { encoding: "utf8" }).trim().split(/\s+/);
  execFileSync("cc", ["-O2", "-o", bin, join(here, "xpaint.c"), ...libs], { stdio: "inherit" });
  return bin;
}

/**
 * The paint watcher over the pane of a window at `origin`; `ask(line)` answers its reply. With `small`, damage
 * the size of a caret counts too (a few glyphs in a field).
 */
async function watch(bin, display, origin, area = PANE, small = false, dump = undefined) {
  const p = track(spawn(bin, [...[origin.x + area.x, origin.y + area.y, area.width, area.height].map(String), ...(small ? ["small"] : [])], {
    env: { ...process.env, DISPLAY: display, ...(dump ? { XPAINT_DUMP: dump } : {}) },
    stdio: ["pipe", "pipe", "inherit"],
  }));
  const lines = [];
  const waiting = [];
  createInterface({ input: p.stdout }).on("line", (line) => (waiting.length ? waiting.shift()(line) : lines.push(line)));
  const next = () => new Promise((resolve) => (lines.length ? resolve(lines.shift()) : waiting.push(resolve)));
  if ((await next()) !== "ready") throw new Error("xpaint did not start");
  return {
    async ask(line) {
      p.stdin.write(`${line}\n`);
      return next();
    },
    next,
    stop: () => p.kill("SIGTERM"),
  };
}

// --clocks prints the program's own start clocks (NOTEWISP_START_CLOCK) beside what the pane showed.
let clocks = false;
function printClocks(file, start) {
  const steps = readFileSync(file, "utf8").split("\n").map((l) => /start-clock\s+(-?[\d.]+) (.*)$/.exec(l)).filter(Boolean).map((m) => [Number(m[1]), m[2]]);
  steps.push([start.window, "(the window appears over the pane)"], [start.first, "(the pane shows text)"]);
  steps.sort((a, b) => a[0] - b[0]);
  log(`\n${steps.map(([t, what]) => `  ${t.toFixed(0).padStart(6)} ms  ${what}`).join("\n")}\n`);
}

// --shots DIR keeps what the pane showed when each step settled (PPM files).
let shots = null;
let shot = 0;
// --frames prints every frame each step recorded (when it showed, its text rows, where the band was).
let frameLog = false;
async function logFrames(xp, label) {
  if (!frameLog) return;
  log(`\n${label}:\n`);
  for (let line = await xp.ask("frames"); line !== "end"; line = await xp.next())
    log(`  ${line}\n`);
}

async function keepShot(xp, label) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await xp.ask(`save ${join(shots, `${String(++shot).padStart(3, "0")}-${label.replace(/[^\w.-]+/g, "_")}.ppm`)}`);
}

/** The frames since the mark: {t, diff, step} (pixels differing from the old picture and from the frame before). */
async function frameList(xp) {
  const out = [];
  for (let line = await xp.ask("frames"); line !== "end"; line = await xp.next()) {
    const f = /^frame t=(-?\d+).* diff=(\d+) step=(\d+)/.exec(line);
    if (f) out.push({ t: Number(f[1]), diff: Number(f[2]), step: Number(f[3]) });
  }
  return out;
}

/** When the first frame since the mark showed (the window appearing over the pane), NaN when none did. */
async function firstFrame(xp) {
  let first = Number.NaN;
  for (let line = await xp.ask("frames"); line !== "end"; line = await xp.next()) {
    const t = /^frame t=(-?\d+)/.exec(line);
    if (t && Number.isNaN(first)) first = Number(t[1]);
  }
  return first;
}

/** Parses "settle first=… back=…" into numbers; -1 is "none". */
function settled(line) {
  const out = {};
  for (const [, k, v] of line.matchAll(/(\w+)=(-?\d+)/g)) out[k] = Number(v) < 0 ? Number.NaN : Number(v);
  return out;
}

function xdo(display, ...args) {
  const r = spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`xdotool ${args.join(" ")}: ${r.stderr}`);
  return r.stdout.trim();
}

// ---- the program ---------------------------------------------------------------------------

/** A fresh home whose state has the one-time hints seen (a hint is a toast over the pane). */
function freshHome(work, settings = {}) {
  const home = mkdtempSync(join(work, "home-"));
  mkdirSync(join(home, "data/local.tolva"), { recursive: true });
  writeFileSync(join(home, "data/local.tolva/state.json"), JSON.stringify({ settings: { hintFolderSeen: true, hintSavedSeen: true, ...settings } }));
  mkdirSync(join(home, "run"), { mode: 0o700 });
  return home;
}

// What is still running when the run is stopped (Ctrl+C, a time limit) ends with it.
const children = new Set();
const track = (child) => {
  children.add(child);
  child.once("exit", () => children.delete(child));
  return child;
};
for (const signal of ["SIGINT", "SIGTERM"])
  process.once(signal, () => {
    for (const child of children) child.kill("SIGKILL");
    process.exit(130);
  });

function startProgram(display, work, args, extraEnv = {}, settings = {}) {
  const home = freshHome(work, settings);
  // Timed programs run without the accessibility bus: it costs the engine time.
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CACHE_HOME: join(home, "cache"), XDG_CONFIG_HOME: join(home, "config"), XDG_RUNTIME_DIR: join(home, "run"), NO_AT_BRIDGE: "1" };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  for (const [k, v] of Object.entries(extraEnv)) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  const out = openSync(join(home, "program.log"), "w");
  const app = track(spawn(exe, args, { env, stdio: ["ignore", out, out] }));
  return {
    app,
    log: join(home, "program.log"),
    /** A second launch with `file`, as from a file manager: the running program opens it in a tab. */
    launch(file) {
      const r = spawnSync(exe, [file], { env, stdio: ["ignore", out, out], timeout: 30_000 });
      if (r.status !== 0) throw new Error(`a second launch with ${file} ended with ${r.status ?? r.signal}`);
    },
    async stop() {
      if (app.exitCode === null) {
        app.kill("SIGTERM");
        await Promise.race([new Promise((r) => app.once("exit", r)), new Promise((r) => setTimeout(r, 5000))]);
        if (app.exitCode === null) app.kill("SIGKILL");
      }
      // The engine's helper processes may still write there for a moment after the program ended; one that
      // goes on longer leaves the folder behind rather than the run.
      try {
        rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
      } catch (e) {
        log(`\npaint: ${home} left behind (${e.code ?? e})\n`);
      }
    },
  };
}

async function waitFor(what, f, seconds = 60) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const v = f();
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what}: not within ${seconds} s`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** The program's document window (GTK keeps 1×1 windows of its own under the same class). */
function programWindow(display) {
  const ids = spawnSync("xdotool", ["search", "--onlyvisible", "--classname", "^notewisp$"], { env: { ...process.env, DISPLAY: display }, encoding: "utf8" }).stdout.trim().split("\n").filter(Boolean);
  for (const id of ids) {
    const g = spawnSync("xdotool", ["getwindowgeometry", "--shell", id], { env: { ...process.env, DISPLAY: display }, encoding: "utf8" }).stdout;
    const v = Object.fromEntries(g.trim().split("\n").map((l) => l.split("=")));
    if (Number(v.WIDTH) > 1) return { id, x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
  }
  return null;
}

/**
 * Where the mode buttons and the side list's rows are: one program of its own
 * with the folder open, read through the accessibility bus on a session bus
 * of its own.
 */
async function locate(display, work, folder, rows, tabFiles) {
  return readAccessibly(display, work, [folder], {}, async (program, atspi) => {
    const win = await waitFor("the program's window", () => programWindow(display));
    const tabs = await waitFor("the mode buttons", () => {
      const t = atspi("page tab", Object.values(LABEL));
      return t && Object.values(t).every(Boolean) && t;
    });
    const found = await waitFor("the side list's rows", () => {
      const t = atspi("section", rows);
      return t && Object.values(t).every(Boolean) && t;
    });
    // The first of two document tabs (its name as long as the timed runs' first tab's), where a click
    // lands on that tab whatever its name.
    for (const file of tabFiles) program.launch(file);
    // An inactive tab is named by its file and its close button.
    const base = tabFiles[0].split("/").pop();
    const name = `${base} 关闭 ${base}`;
    const tab = await waitFor("the document tabs", () => atspi("page tab", [name])?.[name]);
    return { window: win, tabs, rows: found, firstTab: tab };
  });
}

/**
 * Runs `read(program, atspi)` on the program started with `args` (and `settings`) on a session bus of its own
 * with the accessibility bus; `atspi(role, names)` answers each name's centre, or null.
 */
async function readAccessibly(display, work, args, settings, read) {
  const bus = track(spawn("dbus-daemon", ["--session", "--nofork", "--nosyslog", "--print-address=1"], { stdio: ["ignore", "pipe", "ignore"] }));
  const address = await new Promise((resolve) => createInterface({ input: bus.stdout }).once("line", resolve));
  const env = { ...process.env, DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: address };
  const launcher = track(spawn("/usr/libexec/at-spi-bus-launcher", ["--launch-immediately"], { env, stdio: "ignore" }));
  const program = startProgram(display, work, args, { DBUS_SESSION_BUS_ADDRESS: address, NO_AT_BRIDGE: undefined }, settings);
  const atspi = (role, names) => {
    const r = spawnSync("/usr/bin/python3", [join(root, "e2e/lib/atspi.py"), "locate", role, ...names], { env, encoding: "utf8", timeout: 30_000 });
    try {
      return JSON.parse(r.stdout);
    } catch {
      return null;
    }
  };
  try {
    return await read(program, atspi);
  } finally {
    await program.stop();
    launcher.kill("SIGTERM");
    bus.kill("SIGTERM");
  }
}

// ---- one document ---------------------------------------------------------------------------

const OFF = ["20", "20"]; // outside the window: no hover, no tooltip over the pane

/** Scrolls with the wheel until the marker band is at the top of the pane (the find bar leaves it lower). */
async function bandToTop(display, xp, win) {
  const over = [String(win.x + PANE.x + PANE.width / 2), String(win.y + PANE.y + PANE.height / 2)];
  for (let i = 0; i < 60; i++) {
    const band = Number((await xp.ask("band")).split(" ")[1]);
    if (band >= 0 && band <= 60) break;
    xdo(display, "mousemove", ...over, "click", band < 0 ? "4" : "5", "mousemove", ...OFF);
    await xp.ask("mark");
    await xp.ask("settle 500 5000 1");
    if (band < 0) break; // one step back up after passing it
  }
}

/** Ctrl+F until the find bar shows, read from the pixels. */
async function showFindBar(display, xp) {
  await xp.ask("mark");
  for (let waited = 0; ; waited++) {
    if (waited % 20 === 0) xdo(display, "key", "ctrl+f");
    await new Promise((r) => setTimeout(r, 300));
    // The bar lies over the pane's top right corner, away from a caret at the start of a line.
    if (Number((await xp.ask("boxdiff 420 10 790 36")).split(" ")[1]) >= 0.2) return;
    if (waited === 200) throw new Error("the find bar does not show");
  }
}

/**
 * Puts the block of the mark at the top of the pane: found with the find bar
 * (again, while the page may still be busy with the document and miss it),
 * then brought to the top with the wheel.
 */
async function markToTop(ctx, xp, win, file, maxMs) {
  const { display } = ctx;
  xdo(display, "windowfocus", "--sync", win.id);
  for (let attempt = 1; ; attempt++) {
    // Typed only once the find bar shows (it selects its last query, which
    // the keys replace): before, they would go into the document.
    await showFindBar(display, xp);
    await new Promise((r) => setTimeout(r, 300));
    xdo(display, "type", "--delay", "20", MARK);
    await new Promise((r) => setTimeout(r, 300));
    xdo(display, "key", "Return");
    await new Promise((r) => setTimeout(r, 300));
    xdo(display, "key", "Escape");
    await xp.ask("mark");
    await xp.ask(`settle ${QUIET_MS} ${maxMs}`);
    if (Number((await xp.ask("band")).split(" ")[1]) >= 0) break;
    await keepShot(xp, `${file.split("/").pop()}-find-${attempt}`);
    if (attempt === 5) throw new Error("the find bar does not bring the marker into view");
  }
  // The page notes the block at the top once scrolling has stopped; give it time on a busy machine. A long
  // document still going in may move the band again meanwhile (the start settles on its first screen).
  for (let tries = 0; ; tries++) {
    await bandToTop(display, xp, win);
    await new Promise((r) => setTimeout(r, 2000));
    const band = Number((await xp.ask("band")).split(" ")[1]);
    if (band >= 0 && band <= 60) break;
    if (tries === 4) throw new Error(`the marker does not stay at the top (band at ${band})`);
  }
}

/**
 * Starts the program with `file` (timed), goes to the mark in the middle and
 * clicks through the views (each timed). Answers rows of {label, first, back, ...}.
 */
async function startAndSwitch(ctx, file, switches, maxMs) {
  const { display, work, places, helper } = ctx;
  const xp = await watch(helper, display, places.window);
  const out = [];
  const program = startProgram(display, work, [file], clocks ? { NOTEWISP_START_CLOCK: "1" } : {});
  try {
    await xp.ask("mark");
    const load = loadavg()[0];
    const start = settled(await xp.ask(`settle ${QUIET_MS} ${maxMs}`));
    start.window = await firstFrame(xp);
    await keepShot(xp, `${file.split("/").pop()}-start`);
    out.push({ label: "start", ...start, load });
    if (clocks) printClocks(program.log, start);
    const win = programWindow(display);
    if (!win || win.x !== places.window.x || win.y !== places.window.y || win.width !== WINDOW.width) throw new Error(`the window is not where it was: ${JSON.stringify(win)}`);
    if (!switches) return out;
    await markToTop(ctx, xp, win, file, maxMs);
    let view = null;
    // Last 分屏, where what counts is the preview's part of the pane: watched on its own.
    const preview = await watch(helper, display, places.window, PREVIEW);
    try {
      for (const to of ["reader", "rich", "source", "rich", "reader", "source", "split"]) {
        await xp.ask("mark");
        await preview.ask("mark");
        const load = loadavg()[0];
        xdo(display, "mousemove", "--sync", ...places.tabs[LABEL[to]].map(String), "click", "1", "mousemove", ...OFF);
        // A switch is over once the other view shows; the first click finds 阅读
        // already there when the file opened in it (2 MiB or more).
        const changes = view || statSync(file).size < 2_097_152 ? 1 : 0;
        let r = settled(await xp.ask(`settle ${QUIET_MS} ${maxMs} 40 ${changes}`));
        if (to === "split") r = settled(await preview.ask(`settle ${QUIET_MS} ${maxMs} 40 1`));
        await keepShot(to === "split" ? preview : xp, `${file.split("/").pop()}-${to}`);
        await logFrames(to === "split" ? preview : xp, `${file.split("/").pop()} ${view ? LABEL[view] : "?"}→${LABEL[to]} ${JSON.stringify(r)}`);
        if (view) out.push({ label: `${LABEL[view]}→${LABEL[to]}${to === "split" ? " (the preview)" : ""}`, ...r, load });
        view = to;
      }
    } finally {
      preview.stop();
    }
    return out;
  } finally {
    xp.stop();
    await program.stop();
  }
}

// The find bar's row over the pane's top right corner (window coordinates): the query field, and right of it
// the count of matches and the buttons (a longer count widens the bar to the left).
const FIND_FIELD = { x: 683, y: 56, width: 222, height: 32 };
const FIND_COUNT = { x: 905, y: 56, width: 170, height: 32 };
// 22 keys, as typed into the find bar: 632 matches after its first three keys in the 1 MB READMEs, 3 at the end.
const FIND_QUERY = "npm install --save-dev";
const MORE_KEYS = " --global";
const FIND_KEY_GAP_MS = 40;
const keysOf = (text) => [...text].map((c) => ({ " ": "space", "-": "minus" })[c] ?? c).join(" ");

/**
 * Find as you type in 编辑, the document fully in: Ctrl+F, then the query's keys typed FIND_KEY_GAP_MS apart
 * (sent by the watcher itself, its clocks starting at the last key's press). Times the first key to its
 * character painted in the field, the last key to its own, the last key to the frame from which on the count
 * shows its final value, and Escape typed right after a second burst of keys to the frame that no longer shows
 * the field.
 */
async function findTyping(ctx, doc) {
  const { display, places, helper } = ctx;
  const { xp, program } = await startWatched(ctx, doc);
  const watchers = [xp];
  try {
    const win = await firstScreen(xp, doc, display);
    xdo(display, "windowfocus", "--sync", win.id);
    if (doc.bytes >= 2_097_152) {
      // It opened in 阅读.
      await xp.ask("mark");
      xdo(display, "mousemove", "--sync", ...places.tabs[LABEL.rich].map(String), "click", "1", "mousemove", ...OFF);
      await xp.ask(`settle ${QUIET_MS} ${doc.maxMs} 40 1`);
    }
    // The rest of the document goes in around the first screen for a few seconds: searched is all of it.
    await new Promise((r) => setTimeout(r, 3000 + doc.bytes / 250));
    await showFindBar(display, xp);
    await xp.ask("settle 1000 10000 1");
    const field = await watch(helper, display, places.window, FIND_FIELD, true);
    const count = await watch(helper, display, places.window, FIND_COUNT, true);
    watchers.push(field, count);
    await field.ask("mark");
    const fieldAt = Number((await field.ask("clock")).split(" ")[1]);
    const load = loadavg()[0];
    const [first, last] = (await count.ask(`type ${FIND_KEY_GAP_MS} ${keysOf(FIND_QUERY)}`)).split(" ").slice(1).map(Number);
    // The field with every key in it, before its caret blinks again: the last key's character painted is the
    // first frame since that key that shows it.
    await new Promise((r) => setTimeout(r, 300));
    const lastKey = Number((await field.ask(`like ${last - fieldAt} 4`)).split(" ")[1]);
    await keepShot(field, `${doc.name}-find-field`);
    const shown = settled(await count.ask("settle 1500 20000 0 1"));
    await keepShot(count, `${doc.name}-find-count`);
    const fieldFrames = await frameList(field);
    // The first character takes the place of the field's placeholder: a few dozen grey pixels.
    const firstKey = fieldFrames.find((f) => f.t >= first - fieldAt && f.diff >= 15);
    if (frameLog) log(`\nfield frames since the last key: ${fieldFrames.map((f) => `${f.t - (last - fieldAt)}:${f.step}`).join(" ")}\n`);
    // Escape right after a burst of keys: the first frame that shows what is under the field once it is gone.
    await field.ask("mark");
    const escAt = Number((await field.ask("clock")).split(" ")[1]);
    const [, esc] = (await count.ask(`type ${FIND_KEY_GAP_MS} ${keysOf(MORE_KEYS)} Escape`)).split(" ").slice(1).map(Number);
    await field.ask("settle 1000 10000 0 0");
    const gone = Number((await field.ask(`like ${esc - escAt} 4`)).split(" ")[1]);
    await keepShot(field, `${doc.name}-find-escaped`);
    return {
      label: "find",
      firstKey: firstKey ? firstKey.t - (first - fieldAt) : Number.NaN,
      lastKey: lastKey >= 0 ? lastKey - (last - fieldAt) : Number.NaN,
      count: shown.back,
      countChanged: shown.changed === 1,
      escape: gone >= 0 ? gone - (esc - escAt) : Number.NaN,
      load,
    };
  } finally {
    for (const w of watchers) w.stop();
    await program.stop();
  }
}

// A key typed this long after the click that switches to 编辑: while a long text is still going in.
const KEY_AFTER_MS = 500;
const TYPED = "x";

/**
 * A key typed KEY_AFTER_MS after a click on 编辑 from `from` (阅读 or 源码), the block of the mark at the top:
 * timed from its press to its character painted on the mark's line, where the caret goes (the first text in
 * view coming from 阅读; the end of the mark the find bar selected, carried through 源码). The saved file tells
 * where the key landed. The file is put back as it was afterwards.
 */
async function keyAfterSwitch(ctx, doc, from) {
  const { display, places, helper } = ctx;
  const original = readFileSync(doc.file, "utf8");
  const { xp, program } = await startWatched(ctx, doc);
  const watchers = [xp];
  try {
    const win = await firstScreen(xp, doc, display);
    await markToTop(ctx, xp, win, doc.file, doc.maxMs);
    const click = async (mode) => {
      await xp.ask("mark");
      xdo(display, "mousemove", "--sync", ...places.tabs[LABEL[mode]].map(String), "click", "1", "mousemove", ...OFF);
    };
    // From 2 MiB on the document opens in 阅读.
    if (from !== (doc.bytes >= 2_097_152 ? "reader" : "rich")) {
      await click(from);
      await xp.ask(`settle ${QUIET_MS} ${doc.maxMs} 40 1`);
    }
    const bandAt = Number((await xp.ask("band")).split(" ")[1]);
    // The mark's line as 编辑 showed it before, and shows it again once the block is back at the top.
    const lineY = Math.max(0, (bandAt >= 0 && bandAt <= 60 ? bandAt : 20) - 10);
    const frames = join(ctx.work, `key-${doc.name}-${from}`);
    mkdirSync(frames, { recursive: true });
    const line = await watch(helper, display, places.window, { x: PANE.x, y: PANE.y + lineY, width: PANE.width, height: 44 }, true, frames);
    watchers.push(line);
    xdo(display, "windowfocus", "--sync", win.id);
    const load = loadavg()[0];
    await click("rich");
    await new Promise((r) => setTimeout(r, KEY_AFTER_MS));
    // The line as it was just before the key: a key whose character never shows on it is not timed.
    const before = join(ctx.work, `key-${doc.name}-${from}-before.ppm`);
    await line.ask(`save ${before}`);
    await line.ask(`type 0 ${TYPED}`);
    const switched = settled(await xp.ask(`settle ${QUIET_MS} ${doc.maxMs} 40 1`));
    // Its last frame written before its frames are read.
    line.stop();
    await new Promise((r) => setTimeout(r, 300));
    const painted = lastGlyphPainted(frames, before);
    await keepShot(line, `${doc.name}-key-after-${from}`);
    // Saved a second after the key, once the document is all in; a key lost leaves the file as it was.
    const waitS = 60 + doc.bytes / 50_000;
    const saved = await waitFor("the key saved", () => {
      const now = readFileSync(doc.file, "utf8");
      return now !== original && now;
    }, waitS).catch(() => null);
    const result = { label: `a key ${KEY_AFTER_MS / 1000} s after ${LABEL[from]}→编辑`, key: painted, shown: switched.first, load };
    if (!saved) return { ...result, onMarkLine: false, landed: `not saved within ${Math.round(waitS)} s` };
    // The mark's line as saved; anything else the save changed is counted apart (the rich editor may write
    // blocks of the file anew).
    const markLine = (text) => {
      const i = text.indexOf(MARK);
      return i < 0 ? "" : text.slice(text.lastIndexOf("\n", i) + 1, text.indexOf("\n", i) < 0 ? text.length : text.indexOf("\n", i));
    };
    const line0 = markLine(original);
    const line1 = markLine(saved);
    const onMarkLine = line1.length === line0.length + TYPED.length && line1.replace(TYPED, "") === line0;
    return {
      ...result,
      onMarkLine,
      landed: onMarkLine ? line1 : `not on the mark's line (${line1})`,
      otherChange: saved.length - original.length - (onMarkLine ? TYPED.length : 0),
    };
  } finally {
    for (const w of watchers) w.stop();
    await program.stop();
    writeFileSync(doc.file, original);
    rmSync(join(ctx.work, `key-${doc.name}-${from}`), { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    rmSync(join(ctx.work, `key-${doc.name}-${from}-before.ppm`), { force: true });
  }
}

/** A PPM picture as {width, height, grey(x, y)}, grey being -1 for a coloured pixel (the caret and its glow). */
function readPpm(path) {
  const buf = readFileSync(path);
  const [, w, h] = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(buf.subarray(0, 32).toString("latin1"));
  const head = buf.indexOf("255", 2) + 4;
  const width = Number(w);
  return {
    width,
    height: Number(h),
    grey(x, y) {
      const i = head + (y * width + x) * 3;
      const [r, g, b] = [buf[i], buf[i + 1], buf[i + 2]];
      return Math.max(r, g, b) - Math.min(r, g, b) > 40 ? -1 : (r + g + b) / 3;
    },
  };
}

/**
 * From the frames a line watcher kept since the key's press (XPAINT_DUMP), when the line's last glyph first
 * looked as it does at the end: the key typed at the caret either is that glyph or pushed the line's text one
 * glyph on, so the glyph's few columns change only when the key's character is painted (what else the switch
 * paints on the line meanwhile, or moves later, is left out). NaN when no frame was kept, or when the glyph's
 * box looked so in `before`, the line just before the key (its character never showed there).
 */
function lastGlyphPainted(dir, before) {
  const files = readdirSync(dir).filter((f) => f.endsWith(".ppm")).sort();
  const lastMark = files.at(-1)?.slice(0, 4);
  const since = files.filter((f) => f.startsWith(lastMark)).map((f) => ({ t: Number(/-t(\d+)/.exec(f)[1]), pic: readPpm(join(dir, f)) }));
  if (since.length === 0) return Number.NaN;
  const end = since.at(-1).pic;
  const ink = (pic, x, y) => pic.grey(x, y) >= 0 && pic.grey(x, y) < 110;
  let right = -1;
  for (let x = end.width - 30; x >= 0 && right < 0; x--) for (let y = 0; y < end.height; y++) if (ink(end, x, y)) right = x;
  if (right < 0) return Number.NaN;
  const x0 = Math.max(0, right - 12);
  const rows = [];
  for (let y = 0; y < end.height; y++) for (let x = x0; x <= right + 1; x++) if (ink(end, x, y)) rows.push(y);
  const [top, bottom] = [Math.min(...rows), Math.max(...rows)];
  // The line may sit some rows higher or lower in earlier frames (blocks going in above it scroll the pane to
  // keep the block at the top), even partly off the strip: the glyph is compared wherever on the strip it shows
  // best, two thirds of its rows at least.
  const least = Math.ceil(((bottom - top + 1) * 2) / 3);
  const box = (pic) => {
    let best = Infinity;
    for (let dy = least - 1 - bottom; top + dy <= end.height - least; dy++) {
      let d = 0;
      for (let x = x0; x <= right + 1; x++)
        for (let y = Math.max(0, -dy); y < Math.min(end.height, end.height - dy); y++) if (ink(pic, x, y + dy) !== ink(end, x, y)) d++;
      best = Math.min(best, d);
    }
    return best;
  };
  // The glyph's box as it ends is there before the key: the key's character did not show on this line.
  if (box(readPpm(before)) <= 3) return Number.NaN;
  // The first frame from which on the glyph's box stays as it ends.
  let first = since.length - 1;
  while (first > 0 && box(since[first - 1].pic) <= 3) first--;
  return since[first].t;
}

// ---- a click on an outline entry while the text goes in ----------------------------------------

// The outline row's documents: the READMEs with their own headings made bold paragraphs and a heading 第N节 put
// before the first block past every OUTLINE_SECTION bytes, so the outline lists those alone (from the top, its
// first twenty or so in view), and the band right under the heading clicked, far below the first screens.
const OUTLINE_SECTION = 25_000;
const OUTLINE_TARGET = "第15节";
const OUTLINE_MARK = "paintoutline";
// With the outline open the document column is narrower: watched left of the outline, right of the side list.
const OUTLINE_PANE = { x: 275, y: 48, width: 560, height: 707 };
// The heading at the pane's top puts the band under it at most this far down; anywhere else the heading is not there.
const HEADING_BAND_MAX = 160;
// The entry is clicked this long after the new view's first text painted: while the rest is still going in.
// --outline-after MS clicks sooner or later (0: as soon as the text shows).
let OUTLINE_CLICK_AFTER_MS = 300;

/** The READMEs cut in sections (see above). */
function sectioned(text) {
  const out = [];
  let fence = null;
  let size = 0;
  let n = 0;
  let blank = true;
  for (const raw of text.split("\n")) {
    // Some READMEs end their lines in CR LF: the CR is kept, and left out of what is matched.
    const cr = raw.endsWith("\r") ? "\r" : "";
    const line = cr ? raw.slice(0, -1) : raw;
    // A fence closes on a line of its own character alone, at least as long as the one that opened it.
    const marker = fence === null ? /^ {0,3}(`{3,}(?!.*`)|~{3,})/.exec(line)?.[1] : /^ {0,3}(`{3,}|~{3,})[ \t]*$/.exec(line)?.[1];
    let kept = raw;
    if (marker) {
      if (fence === null) fence = marker;
      else if (marker[0] === fence[0] && marker.length >= fence.length) fence = null;
    } else if (fence === null) {
      const heading = /^ {0,3}#{1,6}(?:[ \t]+(.*?))?[ \t#]*$/.exec(line);
      if (heading) kept = (heading[1] ? `**${heading[1]}**` : "") + cr;
      // A setext heading's underline (a rule after a blank line stays one).
      else if (!blank && /^ {0,3}(?:=+|-+)[ \t]*$/.test(line)) kept = cr;
    }
    if (fence === null && !marker && blank && size >= OUTLINE_SECTION * n) {
      n++;
      out.push(`## 第${n}节`, "");
      if (`第${n}节` === OUTLINE_TARGET) out.push(`${BAND} ${OUTLINE_MARK}`, "");
    }
    out.push(kept);
    size += raw.length + 1;
    blank = kept.trim() === "";
  }
  return out.join("\n");
}

/** Where the outline's entry OUTLINE_TARGET is, the list from its top (as a view just opened shows it). */
async function locateEntry(ctx, doc) {
  return readAccessibly(ctx.display, ctx.work, [doc.file], { outline: true }, (_program, atspi) =>
    waitFor("the outline's entry", () => atspi("push button", [OUTLINE_TARGET])?.[OUTLINE_TARGET]),
  );
}

/**
 * A click on the outline's entry of a heading far below, OUTLINE_CLICK_AFTER_MS after the first text of a view
 * opening a long text painted: after the program starts with it ("open"), or after a click on 编辑 from 源码 or
 * 阅读. Times the click to the frame from which on the heading stays at the pane's top (the band under it), and
 * to the first frame that shows it there.
 */
async function outlineClick(ctx, doc, from) {
  const { display, places, helper } = ctx;
  const xp = await watch(helper, display, places.window, OUTLINE_PANE);
  const program = startProgram(display, ctx.work, [doc.file], {}, { outline: true });
  const click = (at) => xdo(display, "mousemove", "--sync", ...at.map(String), "click", "1", "mousemove", ...OFF);
  try {
    await xp.ask("mark");
    let load = loadavg()[0];
    if (from !== "open") {
      await xp.ask(`settle ${QUIET_MS} ${doc.maxMs}`);
      xdo(display, "windowfocus", "--sync", programWindow(display).id);
      if (from === "source") {
        await xp.ask("mark");
        click(places.tabs[LABEL.source]);
        await xp.ask(`settle ${QUIET_MS} ${doc.maxMs} 40 1`);
      }
      await xp.ask("mark");
      load = loadavg()[0];
      click(places.tabs[LABEL.rich]);
    }
    const shown = Number((await xp.ask(`text 40 ${doc.maxMs}`)).split(" ")[1]);
    await new Promise((r) => setTimeout(r, OUTLINE_CLICK_AFTER_MS));
    await xp.ask("mark");
    click(doc.entry);
    await xp.ask(`settle ${QUIET_MS} ${doc.maxMs} 40 1`);
    await keepShot(xp, `${doc.name}-outline-${from}`);
    await logFrames(xp, `${doc.name} outline click after ${from}`);
    const frames = [];
    for (let line = await xp.ask("frames"); line !== "end"; line = await xp.next()) {
      const f = /^frame t=(-?\d+) text=\d+ band=(-?\d+)/.exec(line);
      if (f) frames.push({ t: Number(f[1]), band: Number(f[2]) });
    }
    const atTop = (f) => f.band >= 0 && f.band <= HEADING_BAND_MAX;
    let stays = frames.length;
    while (stays > 0 && atTop(frames[stays - 1])) stays--;
    const first = frames.find(atTop);
    return {
      label: `outline click ${OUTLINE_CLICK_AFTER_MS / 1000} s after ${from === "open" ? "the start's" : `${LABEL[from]}→编辑's`} first text`,
      outline: true,
      shown,
      firstAtTop: first ? first.t : Number.NaN,
      heading: stays < frames.length ? frames[stays].t : Number.NaN,
      left: first ? frames.filter((f) => f.t > first.t && !atTop(f)).length : 0,
      load,
    };
  } finally {
    xp.stop();
    await program.stop();
  }
}

/** The program started with `doc`, and a watcher of its pane (stop both). */
async function startWatched(ctx, doc) {
  const xp = await watch(ctx.helper, ctx.display, ctx.places.window);
  return { xp, program: startProgram(ctx.display, ctx.work, [doc.file]) };
}

/** Waits for the program's first screen of `doc` to settle; answers its window. */
async function firstScreen(xp, doc, display) {
  await xp.ask("mark");
  await xp.ask(`settle ${QUIET_MS} ${doc.maxMs}`);
  return programWindow(display);
}

/** The page the bare web view shows: the text as HTML, placed where the program's pane shows it. */
async function barepage(work, text) {
  const { marked } = await import(pathToFileURL(join(root, "page/node_modules/marked/lib/marked.esm.js")).href);
  const page = join(work, "bare.html");
  writeFileSync(
    page,
    `<!doctype html><meta charset="utf-8"><style>body{margin:0;background:#f5f6f8;color:#1f2329;font:16px/1.7 sans-serif}` +
      `main{position:absolute;left:${PANE.x + 64}px;top:${PANE.y + 40}px;width:${PANE.width - 128}px}</style><main>${marked.parse(text)}</main>`,
  );
  return page;
}

/** A bare web view set up as the program's, started on the same text: when its window and its text show. */
async function bareStart(ctx, page) {
  const { display, work, helper } = ctx;
  // It puts its window at the top left corner.
  const xp = await watch(helper, display, { x: 0, y: 0 });
  const home = freshHome(work);
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CACHE_HOME: join(home, "cache"), XDG_RUNTIME_DIR: join(home, "run"), NO_AT_BRIDGE: "1" };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  let app = null;
  try {
    await xp.ask("mark");
    const load = loadavg()[0];
    app = track(spawn(bareExe, [pathToFileURL(page).href], { env, stdio: "ignore" }));
    const r = settled(await xp.ask(`settle ${QUIET_MS} 60000`));
    r.window = await firstFrame(xp);
    return { label: "bare", ...r, load };
  } finally {
    xp.stop();
    if (app && app.exitCode === null) {
      app.kill("SIGTERM");
      await new Promise((r) => setTimeout(r, 300));
    }
    rmSync(home, { recursive: true, force: true });
  }
}

/**
 * The program with `file` and the mark's block at the top, then a second tab
 * (a second launch with the 3 KB document), and after 3 s a click on the
 * first tab (timed): back at the block?
 */
async function tabReturn(ctx, file, small, maxMs) {
  const { display, work, places, helper } = ctx;
  const xp = await watch(helper, display, places.window);
  const program = startProgram(display, work, [file]);
  try {
    await xp.ask("mark");
    await xp.ask(`settle ${QUIET_MS} ${maxMs}`);
    const win = programWindow(display);
    await markToTop(ctx, xp, win, file, maxMs);
    await xp.ask("mark");
    program.launch(small);
    await xp.ask(`settle ${QUIET_MS} ${maxMs} 40 1`);
    await new Promise((r) => setTimeout(r, 3000));
    await xp.ask("mark");
    const load = loadavg()[0];
    xdo(display, "mousemove", "--sync", ...places.firstTab.map(String), "click", "1", "mousemove", ...OFF);
    const r = settled(await xp.ask(`settle ${QUIET_MS} ${maxMs} 40 1`));
    await keepShot(xp, `${file.split("/").pop()}-tab-return`);
    await logFrames(xp, `${file.split("/").pop()} tab return ${JSON.stringify(r)}`);
    return { label: "back to its tab (a click)", ...r, load };
  } finally {
    xp.stop();
    await program.stop();
  }
}

/** The folder open and no document; then a click on its row, or quick open. */
async function openFromFolder(ctx, folder, name, how, maxMs) {
  const { display, work, places, helper } = ctx;
  const xp = await watch(helper, display, places.window);
  const program = startProgram(display, work, [folder]);
  try {
    await xp.ask("mark");
    await xp.ask(`settle 1500 60000 1`);
    const win = await waitFor("the program's window", () => programWindow(display));
    xdo(display, "windowfocus", "--sync", win.id);
    // The old picture is the pane without a document, not quick open over it.
    await xp.ask("mark");
    if (how === "quick") {
      // Typed only once quick open shows, and Enter only once its list has
      // settled: keys typed before it shows go into the document.
      xdo(display, "key", "ctrl+p");
      await xp.ask("settle 800 30000 1 1");
      xdo(display, "type", "--delay", "20", name);
      await xp.ask("mark keep");
      await xp.ask("settle 1000 30000 1");
    }
    await xp.ask("mark keep");
    const load = loadavg()[0];
    if (how === "quick") xdo(display, "key", "Return");
    else xdo(display, "mousemove", "--sync", ...places.rows[name].map(String), "click", "1", "mousemove", ...OFF);
    const r = settled(await xp.ask(`settle ${QUIET_MS} ${maxMs} 40 1`));
    await keepShot(xp, `${name}-${how}`);
    return { label: how === "quick" ? "quick open: Enter" : "side list: click on its row", ...r, load };
  } finally {
    xp.stop();
    await program.stop();
  }
}

// ---- all of it ----------------------------------------------------------------------------

export async function paintBench({ runs = 1, sizes = [1_000_000, 3_000_000], kinds = ["readme", "generated"], switches = true, find = true, findOnly = false, keysOnly = false, keyFrom = ["reader", "source"], startOnly = false, outlineOnly = false } = {}) {
  const work = mkdtempSync(join(tmpdir(), "nw-paint-"));
  const folder = join(work, "docs");
  mkdirSync(folder);
  const docs = [];
  writeFileSync(join(folder, "small.md"), small());
  for (const kind of kinds)
    for (const bytes of sizes) {
      const name = `${kind === "readme" ? "readme" : "gen"}-${sizeName(bytes)}`;
      const text = withMark(kind === "readme" ? readmeText(bytes) : await generated(bytes));
      writeFileSync(join(folder, `${name}.md`), text);
      docs.push({ kind, bytes: Buffer.byteLength(text), name, file: join(folder, `${name}.md`), maxMs: 60_000 + bytes / 10 });
    }
  // The outline row's documents, beside the others (no row of the side list).
  const outlineDocs = [];
  if (switches && kinds.includes("readme"))
    for (const bytes of sizes) {
      const text = sectioned(readmeText(bytes));
      const name = `sections-${sizeName(bytes)}`;
      const file = join(work, `${name}.md`);
      writeFileSync(file, text);
      outlineDocs.push({ kind: "sections", bytes: Buffer.byteLength(text), name, file, maxMs: 60_000 + bytes / 10 });
    }
  const screen = await startDisplay(`${SCREEN.width}x${SCREEN.height}`);
  children.add({ kill: screen.stop });
  const results = [];
  try {
    const helper = buildHelper(work);
    log("paint: locating the mode buttons and the side list's rows … ");
    const places = await locate(screen.display, work, folder, docs.map((d) => d.name), [docs[0].file, join(folder, "small.md")]);
    log("done\n");
    const ctx = { display: screen.display, work, places, helper };
    const page = await barepage(work, small());
    for (const doc of outlineDocs) doc.entry = await locateEntry(ctx, doc);
    // From 2 MiB on a document opens in 阅读, where the outline is not the editor's: 阅读→编辑 instead of the start.
    const outlineRows = async (doc) => {
      const rows = [];
      for (const from of [doc.bytes >= 2_097_152 ? "reader" : "open", "source"]) rows.push(await outlineClick(ctx, doc, from));
      return rows;
    };
    const outlineRun = async (run) => {
      for (const doc of outlineDocs) {
        log(`paint, run ${run + 1}: ${doc.name}, a click on the outline while the text goes in … `);
        const rows = await outlineRows(doc);
        for (const r of rows) results.push({ run, kind: doc.kind, bytes: doc.bytes, name: doc.name, ...r });
        log(`${rows.map((r) => `${r.label}: heading at the top ${ms(r.heading)} after the click (first ${ms(r.firstAtTop)}, left it ${r.left} times)`).join(", ")}\n`);
      }
    };
    for (let run = 0; run < runs; run++) {
      if (outlineOnly) {
        await outlineRun(run);
        continue;
      }
      if (keysOnly) {
        for (const doc of docs) {
          log(`paint, run ${run + 1}: ${doc.name}, a key after a switch into 编辑 … `);
          const rows = [];
          for (const from of keyFrom) rows.push(await keyAfterSwitch(ctx, doc, from));
          for (const r of rows) results.push({ run, kind: doc.kind, bytes: doc.bytes, name: doc.name, ...r });
          log(`${rows.map((r) => `${r.label}: text ${ms(r.shown)} after the click, key ${ms(r.key)} after its press (${r.onMarkLine ? "on the mark's line" : "elsewhere"}: ${r.landed})`).join(", ")}\n`);
        }
        continue;
      }
      if (findOnly) {
        for (const doc of docs) {
          log(`paint, run ${run + 1}: ${doc.name}, find as you type … `);
          const r = await findTyping(ctx, doc);
          results.push({ run, kind: doc.kind, bytes: doc.bytes, name: doc.name, ...r });
          log(`count ${ms(r.count)} after the last key\n`);
        }
        continue;
      }
      log(`paint, run ${run + 1}: 3 KB start … `);
      const [base] = await startAndSwitch(ctx, join(folder, "small.md"), false, 60_000);
      results.push({ run, kind: "small", ...base });
      const bare = await bareStart(ctx, page);
      results.push({ run, kind: "bare", ...bare });
      log(`${ms(base.first)} (window ${ms(base.window)}); a bare web view: ${ms(bare.first)} (window ${ms(bare.window)})\n`);
      if (startOnly) continue;
      for (const doc of docs) {
        log(`paint, run ${run + 1}: ${doc.name} … `);
        const rows = [
          ...(await startAndSwitch(ctx, doc.file, switches, doc.maxMs)),
          await tabReturn(ctx, doc.file, join(folder, "small.md"), doc.maxMs),
          await openFromFolder(ctx, folder, doc.name, "side", doc.maxMs),
          await openFromFolder(ctx, folder, doc.name, "quick", doc.maxMs),
          ...(find ? [await findTyping(ctx, doc)] : []),
          ...(switches ? [await keyAfterSwitch(ctx, doc, "reader"), await keyAfterSwitch(ctx, doc, "source")] : []),
        ];
        for (const r of rows) results.push({ run, kind: doc.kind, bytes: doc.bytes, name: doc.name, ...r });
        log(`${rows.map((r) => `${r.label} ${ms(r.label === "find" ? r.count : (r.key ?? r.first))}`).join(", ")}\n`);
      }
      await outlineRun(run);
    }
  } finally {
    screen.stop();
    rmSync(work, { recursive: true, force: true });
  }
  writeFileSync(join(tmpdir(), "notewisp-paint-results.json"), JSON.stringify(results, null, 2));
  return report(results, runs);
}

function report(results, runs) {
  const loads = results.map((r) => r.load);
  const lines = [
    `### Paint in the desktop program's window (build/bin/notewisp, Xvfb ${SCREEN.width}×${SCREEN.height}, no GPU), ${runs} run(s), medians; load average ${Math.min(...loads).toFixed(1)}–${Math.max(...loads).toFixed(1)}\n`,
  ];
  const base = median(results.filter((r) => r.kind === "small").map((r) => r.first));
  if (results.some((r) => r.kind === "small")) {
  const startRow = (label, kind) => {
    const xs = results.filter((r) => r.kind === kind);
    const window = median(xs.map((r) => r.window));
    const text = median(xs.map((r) => r.first));
    return `| ${label} | ${ms(window)} | ${ms(text)} | ${ms(median(xs.map((r) => r.first - r.window)))} |`;
  };
  lines.push(
    "Start with a 3 KB document (from exec):\n",
    "| what starts | window appears | text painted | window to text |",
    "| --- | --- | --- | --- |",
    startRow("the program", "small"),
    startRow("a bare web view set up as the program's, the same text as HTML", "bare"),
    "",
  );
  // Each run starts the program and then the bare view, a moment apart: set side by side, the two share the
  // machine's state of that moment, which medians over the runs would mix up.
  const gaps = [];
  for (let run = 0; run < runs; run++) {
    const program = results.find((r) => r.run === run && r.kind === "small");
    const bare = results.find((r) => r.run === run && r.kind === "bare");
    if (program && bare) gaps.push(ms(program.first - program.window - (bare.first - bare.window)));
  }
  if (gaps.length) lines.push(`The program's window to text beyond the bare view's, run by run: ${gaps.join(", ")}\n`);
  }
  const names = [...new Set(results.filter((r) => r.name).map((r) => r.name))];
  for (const name of names) {
    const rs = results.filter((r) => r.name === name);
    lines.push(`#### ${{ readme: "READMEs", sections: "READMEs in sections" }[rs[0].kind] ?? "generated"}, ${(rs[0].bytes / 1e6).toFixed(2)} MB\n`);
    const typed = rs.filter((r) => "key" in r);
    const clicked = rs.filter((r) => r.outline);
    const labels = [...new Set(rs.map((r) => r.label))].filter((l) => l !== "find" && !typed.some((r) => r.label === l) && !clicked.some((r) => r.label === l));
    if (labels.length) lines.push("| what the user does | new view's text painted | block left back at the top | settled (2.5 s without change) | timed out / block lost |", "| --- | --- | --- | --- | --- |");
    for (const label of labels) {
      const xs = rs.filter((r) => r.label === label);
      const first = median(xs.map((r) => r.first));
      const extra = label === "start" && Number.isFinite(base) && Number.isFinite(first) ? ` (${first >= base ? "+" : "−"}${ms(Math.abs(first - base))})` : "";
      const out = xs.filter((r) => r.timedout).length;
      const switched = label.includes("→") || label.startsWith("back to");
      const lost = switched ? xs.filter((r) => !Number.isFinite(r.atblock)).length : 0;
      const atBlock = switched ? ms(median(xs.map((r) => r.atblock))) : "–";
      lines.push(`| ${label === "start" ? "start the program with it" : label} | ${ms(first)}${extra} | ${atBlock} | ${ms(median(xs.map((r) => r.back)))} | ${out} / ${lost} of ${xs.length} |`);
    }
    if (labels.length) lines.push("");
    if (typed.length) {
      lines.push(
        `A key typed ${KEY_AFTER_MS} ms after the click on 编辑 (the mark's block at the top), to its character painted on the mark's line:\n`,
        "| switch | 编辑's text painted, from the click | key to its character painted, from its press | runs that saved it on the mark's line | where it landed (last run) | the save's other change in length (last run) |",
        "| --- | --- | --- | --- | --- | --- |",
      );
      for (const label of [...new Set(typed.map((r) => r.label))]) {
        const xs = typed.filter((r) => r.label === label);
        const range = xs.length > 1 ? ` (${ms(Math.min(...xs.map((r) => r.key)))}–${ms(Math.max(...xs.map((r) => r.key)))})` : "";
        lines.push(`| ${label} | ${ms(median(xs.map((r) => r.shown)))} | ${ms(median(xs.map((r) => r.key)))}${range} | ${xs.filter((r) => r.onMarkLine).length} of ${xs.length} | \`${xs[xs.length - 1].landed.replace(/\|/g, "\\|")}\` | ${xs[xs.length - 1].otherChange ?? "–"} |`);
      }
      lines.push("");
    }
    if (clicked.length) {
      lines.push(
        `A click on the outline's entry ${OUTLINE_TARGET} (${OUTLINE_SECTION / 1000} KB a section, the READMEs' own headings made bold), ${OUTLINE_CLICK_AFTER_MS} ms after the view's first text painted, while the rest goes in:\n`,
        "| when | view's text painted | click to the heading at the pane's top, from then on | first frame with it there | frames that left it after |",
        "| --- | --- | --- | --- | --- |",
      );
      for (const label of [...new Set(clicked.map((r) => r.label))]) {
        const xs = clicked.filter((r) => r.label === label);
        const times = xs.map((r) => r.heading).filter(Number.isFinite);
        const range = times.length > 1 ? ` (${ms(Math.min(...times))}–${ms(Math.max(...times))})` : "";
        lines.push(`| ${label} | ${ms(median(xs.map((r) => r.shown)))} | ${ms(median(xs.map((r) => r.heading)))}${range}${times.length < xs.length ? `, ${xs.length - times.length} of ${xs.length} not there at the end` : ""} | ${ms(median(xs.map((r) => r.firstAtTop)))} | ${xs.map((r) => r.left).join(", ")} |`);
      }
      lines.push("");
    }
    const finds = rs.filter((r) => r.label === "find");
    if (finds.length) {
      const m = (k) => ms(median(finds.map((r) => r[k])));
      const range = (k) => {
        const xs = finds.map((r) => r[k]).filter(Number.isFinite);
        return xs.length > 1 ? ` (${ms(Math.min(...xs))}–${ms(Math.max(...xs))})` : "";
      };
      lines.push(
        `Find as you type in 编辑 (Ctrl+F, "${FIND_QUERY}" typed ${FIND_KEY_GAP_MS} ms a key; the count's region changed in ${finds.filter((r) => r.countChanged).length} of ${finds.length}):\n`,
        "| first key to its character painted | last key to its character painted | last key to the count's final value painted | Escape after a burst of keys to the field gone |",
        "| --- | --- | --- | --- |",
        `| ${m("firstKey")}${range("firstKey")} | ${m("lastKey")}${range("lastKey")} | ${m("count")}${range("count")} | ${m("escape")}${range("escape")} |`,
        "",
      );
    }
  }
  return lines;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const argv = process.argv.slice(2);
  const { option } = commandLine(argv);
  const runs = Number(option("--runs", "1"));
  const sizes = option("--sizes", "1000000,3000000").split(",").map(Number);
  const kinds = option("--kinds", "readme,generated").split(",");
  const switches = !argv.includes("--no-switches");
  // --find-only times only find as you type; --no-find leaves it out.
  const findOnly = argv.includes("--find-only");
  // --keys-only times only a key typed right after a switch into 编辑.
  const keysOnly = argv.includes("--keys-only");
  // --key-from source (or reader) keeps only that row of them.
  const keyFrom = option("--key-from", "reader,source").split(",");
  // --start-only times only the 3 KB start beside the bare web view.
  const startOnly = argv.includes("--start-only");
  const find = !argv.includes("--no-find");
  // --outline-only times only a click on the outline while a long text goes in.
  const outlineOnly = argv.includes("--outline-only");
  OUTLINE_CLICK_AFTER_MS = Number(option("--outline-after", String(OUTLINE_CLICK_AFTER_MS)));
  shots = option("--shots", null);
  const build = option("--build", null);
  if (build) exe = resolve(build, "bin/notewisp");
  frameLog = argv.includes("--frames");
  clocks = argv.includes("--clocks");
  console.log(`\n${(await paintBench({ runs, sizes, kinds, switches, find, findOnly, keysOnly, keyFrom, startOnly, outlineOnly })).join("\n")}\n`);
}
