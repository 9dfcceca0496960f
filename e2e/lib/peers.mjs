// Starts one of the shared fake peers of tests/peers (the same programs the
// C++ tests start) and talks to its control routes.
import { spawn } from "node:child_process";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const peersDir = path.resolve(here, "../../tests/peers");

/** `script` names a file of tests/peers, e.g. "chat.mjs". */
export async function startPeer(script) {
  const child = spawn(process.execPath, [path.join(peersDir, script)], { stdio: ["pipe", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${script} did not start`)), 10_000);
    child.once("exit", (code) => reject(new Error(`${script} left with code ${code}`)));
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      const m = / ready (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (m) resolve(m[1]);
      else reject(new Error(`${script} said: ${line}`));
    });
  });
  const control = async (method, route, body) => {
    const res = await fetch(url + route, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (res.status !== 200) throw new Error(`${route} answered ${res.status}`);
    return res.json();
  };
  return {
    url,
    /** Queues replies for "METHOD /path" (see tests/peers/scripted.mjs). */
    script: (route, replies) => control("POST", "/_peer/script", { route, replies }),
    reset: () => control("POST", "/_peer/reset", {}),
    requests: () => control("GET", "/_peer/requests"),
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await new Promise((r) => child.once("exit", r));
    },
  };
}

/** One streamed chat chunk, as a peer write. */
export function sseChunk(text, delayMs = 0) {
  return { text: `data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`, delayMs };
}
