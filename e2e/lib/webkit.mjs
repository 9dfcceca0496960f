// Runs a scenario inside the program's own page in the desktop program's
// engine: the test host serves the page, the bench host (a WebKitGTK web view
// set up as the desktop program's) shows it on a private Xvfb display, and
// the scenario, injected as a user script, asks for real X clicks and keys
// (xdotool) through the view's message channel. The scenario runs in the page
// with these helpers in scope:
//
//   post(message)            sends a JSON message to the runner
//   until(test, ms)          the first truthy value of test(), tried each
//                            frame (null after ms)
//   sleep(ms), frame()
//   click(x, y)              a real click at the page's (x, y); resolves once
//                            the page has seen the button come up
//   key(keys)                a real key press (xdotool names, "Page_Down");
//                            resolves once the page has seen a key come up
//   type(text)               real typing, one key at a time
//   state()                  the page's UI state (its debug hook)
//
// and ends with `done(value)` (resolves runWebKit with value) or `fail(text)`.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { startTesthost, testhostPath } from "./testhost.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const benchhostPath = path.join(path.dirname(testhostPath), "notewisp-benchhost");

const PRELUDE = `
const post = (message) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(message));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
async function until(test, ms = 20000) {
  const t0 = performance.now();
  for (;;) {
    const value = await test();
    if (value) return value;
    if (performance.now() - t0 > ms) return null;
    await frame();
  }
}
function seen(type) {
  return new Promise((resolve) => document.addEventListener(type, () => setTimeout(resolve, 50), { once: true, capture: true }));
}
async function click(x, y) {
  const up = seen("mouseup");
  post({ op: "click", x: Math.round(x + window.screenX), y: Math.round(y + window.screenY) });
  await up;
}
async function key(keys) {
  const up = seen("keyup");
  post({ op: "key", keys });
  await up;
}
async function type(text) {
  for (const ch of text) {
    const up = seen("keyup");
    post({ op: "type", text: ch });
    await up;
  }
}
const state = () => window.__tolvaDebug;
const done = (value) => post({ op: "done", value });
const fail = (text) => post({ op: "fail", text: String(text) });
`;

let display = null;
function privateDisplay() {
  display ??= new Promise((resolve, reject) => {
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve({ name: `:${text.trim()}`, xvfb });
    });
    xvfb.on("exit", () => reject(new Error("Xvfb ended")));
  });
  return display;
}

/** Ends the display the runs shared (call once, after the last run). */
export async function stopDisplay() {
  if (!display) return;
  const { xvfb } = await display;
  xvfb.kill("SIGTERM");
  display = null;
}

/**
 * Opens `args` (paths) in a fresh test host, shows its page in the desktop
 * engine and runs `scenario` (a function, its source is injected) there.
 * Resolves with what the scenario hands `done`; rejects on `fail`, on the
 * bench host's end or after `timeoutMs`. `setup(host)` runs before the page
 * loads (answers for dialogs, files of the folder); `env` adds to the test
 * host's environment.
 */
export async function runWebKit({ args = [], env: hostEnv = {}, scenario, timeoutMs = 120_000, setup, cwd }) {
  const { name } = await privateDisplay();
  const host = await startTesthost({ args, cwd, env: hostEnv });
  const work = mkdtempSync(path.join(tmpdir(), "nw-webkit-"));
  const env = { ...process.env, DISPLAY: name, HOME: work, XDG_CACHE_HOME: path.join(work, "cache"), XDG_DATA_HOME: path.join(work, "data") };
  const xdotool = (...a) => spawnSync("xdotool", a, { env, encoding: "utf8" });
  const script = path.join(work, "scenario.js");
  writeFileSync(script, `(() => { if (window.top !== window) return;\n${PRELUDE}\n(${scenario.toString()})().catch((e) => fail(e && e.message ? e.message + "\\n" + e.stack : e)); })();`);
  await setup?.(host);
  const app = spawn(benchhostPath, [host.pageUrl()], { env: { ...env, NOTEWISP_BENCH_SCRIPT: script }, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  app.stderr.on("data", (d) => (stderr += d));
  let window = "";
  const focus = () => {
    window ||= xdotool("search", "--onlyvisible", "--name", "^notewisp-benchhost$").stdout.trim().split("\n")[0] ?? "";
    xdotool("windowfocus", "--sync", window);
  };
  const log = [];
  try {
    return await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no result within ${timeoutMs} ms; messages: ${JSON.stringify(log)}`)), timeoutMs);
      app.on("exit", () => {
        clearTimeout(timer);
        reject(new Error(`the bench host ended: ${stderr}`));
      });
      createInterface({ input: app.stdout }).on("line", (line) => {
        if (!line.startsWith("bench-message ")) return;
        const message = JSON.parse(line.slice("bench-message ".length));
        log.push(message);
        if (message.op === "click") {
          focus();
          xdotool("mousemove", "--sync", String(message.x), String(message.y), "click", "1");
        } else if (message.op === "key") {
          focus();
          xdotool("key", ...message.keys.split(" "));
        } else if (message.op === "type") {
          focus();
          xdotool("type", "--delay", "30", message.text);
        } else if (message.op === "done") {
          clearTimeout(timer);
          resolve(message.value);
        } else if (message.op === "fail") {
          clearTimeout(timer);
          reject(new Error(message.text));
        }
      });
    });
  } finally {
    app.kill("SIGTERM");
    await new Promise((r) => (app.exitCode !== null || app.signalCode !== null ? r() : app.once("exit", r)));
    await host.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

export { here as libDir };
