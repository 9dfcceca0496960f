// Starts the browser host (build/bin/notewisp-testhost) with a home of its own
// and drives Debian's Chromium against it through playwright-core.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtemp, mkdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));

export const testhostPath =
  process.env.NOTEWISP_TESTHOST ?? path.resolve(here, "../../build/bin/notewisp-testhost");

const READY = /^testhost ready (http:\/\/127\.0\.0\.1:(\d+)) token=([0-9a-f]{32})$/;
const READY_TIMEOUT_MS = 20_000;
const noBus = "unix:path=/nonexistent/notewisp-e2e-bus";

/**
 * Starts a testhost in a fresh temporary HOME and XDG_DATA_HOME.
 * `args` go after the program name (the host strips `--port N` itself);
 * `cwd` defaults to the temporary folder; `env` adds to the environment;
 * `program` runs another copy of the testhost; `root` starts it again in the
 * folder of an earlier one (which its stop() then leaves in place).
 *
 * The session bus is one that is not there unless `env` names one: the
 * tests' keys must never land in the keyring of whoever runs them.
 */
export async function startTesthost({ args = [], env = {}, cwd, program = testhostPath, root: reused } = {}) {
  const root = reused ?? (await mkdtemp(path.join(tmpdir(), "nw-e2e-")));
  const home = path.join(root, "home");
  const dataHome = path.join(root, "data");
  await mkdir(home, { recursive: true });
  await mkdir(dataHome, { recursive: true });

  const child = spawn(program, args, {
    cwd: cwd ?? root,
    env: { ...process.env, HOME: home, XDG_DATA_HOME: dataHome, DBUS_SESSION_BUS_ADDRESS: noBus, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));

  const lines = createInterface({ input: child.stdout });
  const stdout = [];
  let ready;
  try {
    ready = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ready line within ${READY_TIMEOUT_MS} ms`)), READY_TIMEOUT_MS);
      child.once("error", (e) => {
        clearTimeout(timer);
        reject(e);
      });
      exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`testhost left before it was ready (code ${code}, signal ${signal})`));
      });
      lines.on("line", (line) => {
        stdout.push(line);
        const m = READY.exec(line);
        if (m && !ready) {
          clearTimeout(timer);
          resolve({ url: m[1], port: Number(m[2]), token: m[3] });
        }
      });
    });
  } catch (e) {
    child.kill("SIGKILL");
    if (!reused) await rm(root, { recursive: true, force: true });
    throw new Error(`${e.message}\nstderr:\n${stderr}`);
  }

  const host = {
    ...ready,
    root,
    home,
    dataHome,
    /** Where the shell keeps state.json, drafts and history. */
    dataDir: path.join(dataHome, "local.tolva"),
    process: child,
    stdout,
    get stderr() {
      return stderr;
    },
    /** Resolves with {code, signal} once the process has ended. */
    exited,

    /** fetch with the token header; `path` is relative to the host's address. */
    fetch(p, init = {}) {
      // A fresh connection each time: the host closes an idle one after 2 s,
      // and a test whose thread was busy for a while could otherwise send on
      // one the host is closing, and see its request fail unanswered.
      const headers = { "x-tolva-token": ready.token, connection: "close", ...(init.headers ?? {}) };
      return fetch(ready.url + p, { ...init, headers }).catch((e) => {
        throw new Error(`${init.method ?? "GET"} ${p}: ${e.message}${e.cause ? ` (${e.cause.code ?? ""} ${e.cause.message})` : ""}`, { cause: e });
      });
    },

    /** A command as the page sends it: {status, body} with the JSON body parsed. */
    async ipc(command, args = {}, { window = "doc-0" } = {}) {
      const res = await host.fetch("/ipc/" + encodeURIComponent(command), {
        method: "POST",
        headers: { "content-type": "application/json", "x-tolva-window": window },
        body: JSON.stringify(args),
      });
      const text = await res.text();
      return { status: res.status, body: text === "" ? undefined : JSON.parse(text), text };
    },

    /** Queues answers for the next dialogs (see POST /test/dialog). */
    async answerDialogs(answers) {
      const res = await host.fetch("/test/dialog", { method: "POST", body: JSON.stringify(answers) });
      if (res.status !== 200) throw new Error(`/test/dialog answered ${res.status}`);
      await res.body?.cancel();
    },

    /** The save dialogs shown so far (see GET /test/asked). */
    async saveDialogs() {
      return (await (await host.fetch("/test/asked")).json()).saves;
    },

    async windows() {
      const res = await host.fetch("/test/windows");
      if (res.status !== 200) throw new Error(`/test/windows answered ${res.status}`);
      return res.json();
    },

    /** The page of a window, as a browser tab loads it. */
    pageUrl(label = "doc-0") {
      return `${ready.url}/index.html?window=${encodeURIComponent(label)}&token=${ready.token}`;
    },

    /** Kills the process if it still runs and removes its temporary folder. */
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGKILL");
        await exited;
      }
      if (!reused) await rm(root, { recursive: true, force: true });
    },
  };
  return host;
}

/**
 * Reads a window's server-sent events from node. `next(name)` resolves with the
 * payload of the next event of that name (earlier events of other names are
 * skipped); `close()` ends the stream.
 */
export async function openEventStream(host, label = "doc-0") {
  const controller = new AbortController();
  const res = await host.fetch(`/events?window=${encodeURIComponent(label)}`, { signal: controller.signal });
  if (res.status !== 200) throw new Error(`/events answered ${res.status}: ${await res.text()}`);
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = "";
  const events = [];

  async function readMessage() {
    for (;;) {
      const cut = buffer.indexOf("\n\n");
      if (cut >= 0) {
        const block = buffer.slice(0, cut);
        buffer = buffer.slice(cut + 2);
        let event = "message";
        const data = [];
        for (const line of block.split("\n")) {
          if (line.startsWith("event:")) event = line.slice(6).trim();
          else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
        }
        if (data.length) return { event, data: data.join("\n") };
        continue; // a comment or a retry hint
      }
      const { value, done } = await reader.read();
      if (done) return null;
      buffer += value;
    }
  }

  return {
    events,
    async next(name, timeoutMs = 10_000) {
      let timer;
      const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`no ${name} event within ${timeoutMs} ms; saw ${JSON.stringify(events)}`)), timeoutMs);
      });
      try {
        for (;;) {
          const msg = await Promise.race([readMessage(), timeout]);
          if (!msg) throw new Error(`event stream ended before ${name}; saw ${JSON.stringify(events)}`);
          events.push(msg);
          if (msg.event === name) return JSON.parse(msg.data);
        }
      } finally {
        clearTimeout(timer);
      }
    },
    close() {
      controller.abort();
    },
  };
}

export const chromiumArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Debian's Chromium; playwright never downloads a browser of its own here. */
export function launchBrowser() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: chromiumArgs });
}

/**
 * A new browser page on the host's page, closed after the test; any uncaught
 * page error fails the test. `init` (a function) runs in the page before its
 * own scripts, for watching what the page does from its first moment.
 */
export async function openHostPage(t, browser, host, { bypassCSP = false, viewport = { width: 1280, height: 800 }, label = "doc-0", init } = {}) {
  const context = await browser.newContext({ viewport, bypassCSP });
  if (init) await context.addInitScript(init);
  t.after(() => context.close().catch(() => {}));
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  t.after(() => assert.deepEqual(errors, [], "uncaught page errors"));
  await page.goto(host.pageUrl(label));
  return page;
}
