// A private session bus (dbus-run-session) for a test, with or without a
// real GNOME Keyring on it. The bus lives until stop(); testhosts join it
// through the environment `env` gives.
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { testhostPath } from "./testhost.mjs";

/**
 * `root` is the folder the testhosts will use (its home/ and data/), so the
 * keyring's own files land under the same home. With `unlocked`, the keyring
 * daemon starts with a login keyring unlocked by a password; without it,
 * nothing answers until the bus starts the daemon on demand, with no keyring
 * unlocked and nobody to answer its prompt: every write is refused. With
 * `standin` ("hold" or "no-reply"), the bus has no keyring but the stand-in
 * Secret Service (shell/tests/secret_standin.cpp), which opens sessions and
 * holds every other call, or answers it with the bus's time-out error;
 * `calls()` lists the calls it got.
 */
export async function startBus(root, { unlocked = true, standin } = {}) {
  const home = path.join(root, "home");
  const dataHome = path.join(root, "data");
  const runtime = await mkdtemp(path.join(tmpdir(), "nw-e2e-run-"));
  await mkdir(home, { recursive: true });
  await mkdir(dataHome, { recursive: true });
  const standinLog = path.join(runtime, "standin.log");
  const keyring = standin
    ? [
        `"$NW_STANDIN" ${standin} >"${standinLog}" &`,
        `for i in $(seq 100); do grep -q ready "${standinLog}" && break; sleep 0.1; done`,
        `grep -q ready "${standinLog}" || exit 4`,
      ].join("\n")
    : unlocked
      ? "printf 'e2e-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 3"
      : ":";
  const script = [
    'echo "bus $DBUS_SESSION_BUS_ADDRESS"',
    keyring,
    "echo ready",
    // The session ends when the test closes this shell's input.
    "exec cat >/dev/null",
  ].join("\n");
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: dataHome, XDG_RUNTIME_DIR: runtime };
  delete env.DISPLAY;
  if (standin) {
    env.NW_STANDIN = path.join(path.dirname(testhostPath), "secret-standin");
  }
  const child = spawn("dbus-run-session", ["--", "sh", "-c", script], { env, stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no session bus within 15 s:\n${stderr}`)), 15_000);
    let bus;
    exited.then((code) => reject(new Error(`the bus session left (code ${code}):\n${stderr}`)));
    createInterface({ input: child.stdout }).on("line", (line) => {
      if (line.startsWith("bus ")) bus = line.slice(4);
      if (line === "ready") {
        clearTimeout(timer);
        resolve(bus);
      }
    });
  });
  return {
    address,
    /** What a testhost needs to use this bus (and nothing of the caller's). */
    env: { DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: runtime, DISPLAY: undefined },
    /** The stand-in's calls it did not serve, in order. */
    async calls() {
      const lines = (await readFile(standinLog, "utf8")).split("\n").filter(Boolean);
      return lines.slice(lines.indexOf("ready") + 1);
    },
    async stop() {
      child.stdin.end();
      await exited;
      await rm(runtime, { recursive: true, force: true });
    },
  };
}

/** Locks every keyring of the Secret Service on the bus `env` names. */
export async function lockKeyrings(env) {
  const gdbus = (...args) =>
    new Promise((resolve, reject) => {
      const child = spawn("gdbus", ["call", "--session", "--dest", "org.freedesktop.secrets", ...args], {
        env: { ...process.env, ...env },
      });
      let out = "";
      child.stdout.on("data", (d) => (out += d));
      child.once("exit", (code) => (code === 0 ? resolve(out) : reject(new Error(`gdbus ${args.join(" ")}: ${code}`))));
    });
  const listed = await gdbus(
    "--object-path", "/org/freedesktop/secrets", "--method", "org.freedesktop.DBus.Properties.Get",
    "org.freedesktop.Secret.Service", "Collections",
  );
  const collections = [...listed.matchAll(/'(\/org\/freedesktop\/secrets\/collection\/[^']+)'/g)].map((m) => `'${m[1]}'`);
  await gdbus(
    "--object-path", "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
    `[${collections.join(", ")}]`,
  );
}
