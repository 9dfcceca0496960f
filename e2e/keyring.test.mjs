// Where the AI and voice keys are kept: the real GNOME Keyring on a private
// session bus (dbus-run-session), a keyring that refuses, and no bus at all;
// the fake chat and speech peers of tests/peers see which key arrives.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, readdir, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { lockKeyrings, startBus } from "./lib/keyring.mjs";
import { startPeer } from "./lib/peers.mjs";
import { startTesthost } from "./lib/testhost.mjs";

const TIMEOUT = { timeout: 90_000 };
const AI_KEY = "sk-ai-keyring-4f1c9e27d3";
const VOICE_KEY = "sk-voice-keyring-8b02a6e5";
const KEPT = { stored: "keyring" };

// Every file under `root` whose bytes hold one of `texts`.
async function filesHolding(root, texts) {
  const found = [];
  for (const entry of await readdir(root, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const file = path.join(entry.parentPath ?? entry.path, entry.name);
    const bytes = await readFile(file);
    for (const t of texts) if (bytes.includes(t)) found.push(`${path.relative(root, file)}: ${t}`);
  }
  return found;
}

const statePath = (root) => path.join(root, "data", "local.tolva", "state.json");
const readState = async (root) => JSON.parse(await readFile(statePath(root), "utf8"));

async function writeOldState(root, settings) {
  await mkdir(path.dirname(statePath(root)), { recursive: true, mode: 0o700 });
  const text = JSON.stringify({ settings }, null, 2);
  await writeFile(statePath(root), text, { mode: 0o600 });
  return text;
}

describe("service keys and the keyring", TIMEOUT, () => {
  let chat, speech;
  const cleanup = [];
  before(async () => {
    chat = await startPeer("chat.mjs");
    speech = await startPeer("speech.mjs");
  });
  after(async () => {
    for (const step of cleanup.reverse()) await step();
    await chat?.stop();
    await speech?.stop();
  });

  async function freshRoot() {
    const root = await mkdtemp(path.join(tmpdir(), "nw-e2e-keys-"));
    cleanup.push(() => rm(root, { recursive: true, force: true }));
    return root;
  }

  async function bus(root, options) {
    const b = await startBus(root, options);
    cleanup.push(() => b.stop());
    return b;
  }

  async function host(root, env) {
    const h = await startTesthost({ root, env: { no_proxy: "127.0.0.1,localhost", ...env } });
    cleanup.push(() => h.stop());
    return h;
  }

  // Status answers do not wait for the keyring's start; a test of a key
  // itself does.
  const startDone = (h) => h.ipc("ai_test");

  // The key each peer was sent by ai_test and voice_test.
  async function keysSent(h) {
    await chat.reset();
    await speech.reset();
    const ai = await h.ipc("ai_test");
    assert.equal(ai.status, 200, ai.text);
    const voice = await h.ipc("voice_test");
    assert.equal(voice.status, 200, voice.text);
    const [toChat] = await chat.requests();
    const [toSpeech] = await speech.requests();
    return { ai: toChat.headers.authorization, voice: toSpeech.headers.authorization };
  }

  test("with a keyring: no file holds a key, a restart still uses them, a cleared key is gone", async () => {
    const root = await freshRoot();
    const { env } = await bus(root);
    let h = await host(root, env);

    let r = await h.ipc("ai_configure", { baseUrl: `${chat.url}/v1`, apiKey: ` ${AI_KEY} `, model: "m" });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.body.hasKey, true);
    assert.equal(r.body.keyStore, "keyring");
    r = await h.ipc("voice_configure", { baseUrl: `${speech.url}/v1`, apiKey: VOICE_KEY });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.body.hasKey, true);
    assert.equal(r.body.keyStore, "keyring");

    const settings = (await readState(root)).settings;
    assert.deepEqual(settings["ai.apiKey"], KEPT);
    assert.deepEqual(settings["voice.apiKey"], KEPT);
    assert.equal(settings["ai.apiKeyOrigin"], new URL(chat.url).origin);
    await h.stop();
    assert.deepEqual(await filesHolding(root, [AI_KEY, VOICE_KEY]), []);

    h = await host(root, env);
    assert.deepEqual(await keysSent(h), { ai: `Bearer ${AI_KEY}`, voice: `Bearer ${VOICE_KEY}` });
    const status = await h.ipc("ai_status");
    assert.equal(status.body.hasKey, true);
    assert.ok(!status.text.includes(AI_KEY));

    // Cleared means gone from the keyring too: put the marker back by hand
    // and the next start finds nothing behind it.
    r = await h.ipc("ai_configure", { apiKey: "" });
    assert.equal(r.body.hasKey, false);
    assert.equal((await readState(root)).settings["ai.apiKey"], undefined);
    await h.stop();
    const state = await readState(root);
    state.settings["ai.apiKey"] = KEPT;
    await writeFile(statePath(root), JSON.stringify(state), { mode: 0o600 });
    h = await host(root, env);
    await startDone(h);
    assert.equal((await h.ipc("ai_status")).body.hasKey, false);
    assert.equal((await h.ipc("voice_status")).body.hasKey, true);
  });

  test("keys of an earlier version move from state.json into the keyring at start", async () => {
    const root = await freshRoot();
    await writeOldState(root, {
      "ai.apiKey": AI_KEY,
      "ai.baseUrl": `${chat.url}/v1`,
      "voice.apiKey": VOICE_KEY,
      "voice.baseUrl": `${speech.url}/v1`,
    });
    const { env } = await bus(root);
    const h = await host(root, env);
    await startDone(h);
    const status = await h.ipc("ai_status");
    assert.equal(status.body.keyStore, "keyring");
    assert.equal(status.body.hasKey, true);
    const settings = (await readState(root)).settings;
    assert.deepEqual(settings["ai.apiKey"], KEPT);
    assert.deepEqual(settings["voice.apiKey"], KEPT);
    assert.deepEqual(await filesHolding(root, [AI_KEY, VOICE_KEY]), []);
    assert.deepEqual(await keysSent(h), { ai: `Bearer ${AI_KEY}`, voice: `Bearer ${VOICE_KEY}` });
  });

  test("a state.json the program cannot read: its keys move to the keyring before it is set aside, one it cannot take out is named", async () => {
    const root = await freshRoot();
    const text = await writeOldState(root, {
      "ai.apiKey": AI_KEY,
      "ai.baseUrl": `${chat.url}/v1`,
      "voice.apiKey": VOICE_KEY,
      "voice.baseUrl": `${speech.url}/v1`,
    });
    // A byte-order mark is enough for the file to be refused whole.
    await writeFile(statePath(root), `\uFEFF${text}`, { mode: 0o600 });
    const { env } = await bus(root);
    let h = await host(root, env);
    assert.deepEqual(await keysSent(h), { ai: `Bearer ${AI_KEY}`, voice: `Bearer ${VOICE_KEY}` });
    const settings = (await readState(root)).settings;
    assert.deepEqual(settings["ai.apiKey"], KEPT);
    assert.deepEqual(settings["voice.apiKey"], KEPT);
    assert.ok((await readFile(`${statePath(root)}.rejected`, "utf8")).includes(`"ai.baseUrl"`));
    assert.deepEqual(await filesHolding(root, [AI_KEY, VOICE_KEY]), []);
    await h.stop();

    // Cut off inside the voice key: that one cannot be read out of it.
    await writeFile(statePath(root), text.slice(0, text.indexOf(VOICE_KEY) + 6), { mode: 0o600 });
    h = await host(root, env);
    await startDone(h);
    const voice = (await h.ipc("voice_status")).body;
    assert.equal(voice.keyAside, "state.json.rejected-2");
    assert.equal((await h.ipc("ai_status")).body.keyAside, undefined);
    assert.deepEqual(await filesHolding(root, [AI_KEY]), []);
  });

  test("a keyring that refuses: keys stay in state.json, untouched, and are used", async () => {
    const root = await freshRoot();
    const old = await writeOldState(root, { "ai.apiKey": AI_KEY, "ai.baseUrl": `${chat.url}/v1` });
    const { env } = await bus(root, { unlocked: false });
    const h = await host(root, env);
    const status = await h.ipc("ai_status");
    assert.equal(status.body.keyStore, "file");
    assert.equal(status.body.hasKey, true);
    assert.equal(await readFile(statePath(root), "utf8"), old);

    const r = await h.ipc("voice_configure", { baseUrl: `${speech.url}/v1`, apiKey: VOICE_KEY });
    assert.equal(r.body.keyStore, "file");
    assert.equal((await readState(root)).settings["voice.apiKey"], VOICE_KEY);
    assert.deepEqual(await keysSent(h), { ai: `Bearer ${AI_KEY}`, voice: `Bearer ${VOICE_KEY}` });
  });

  test("a keyring left locked: the key counts as saved and the settings say the keyring is locked", async () => {
    const root = await freshRoot();
    const b = await bus(root);
    let h = await host(root, b.env);
    const r = await h.ipc("voice_configure", { baseUrl: `${speech.url}/v1`, apiKey: VOICE_KEY });
    assert.equal(r.body.keyStore, "keyring");
    await h.stop();
    await lockKeyrings(b.env);
    h = await host(root, b.env);
    await startDone(h);
    const status = (await h.ipc("voice_status")).body;
    assert.equal(status.hasKey, true);
    assert.equal(status.keyStore, "locked");
  });

  test("a service that opens a session and never answers: status answers at once, the start gives up within its budget", async () => {
    const root = await freshRoot();
    const old = await writeOldState(root, {
      "ai.apiKey": KEPT,
      "ai.baseUrl": `${chat.url}/v1`,
      "voice.apiKey": VOICE_KEY,
      "voice.baseUrl": `${speech.url}/v1`,
    });
    const b = await bus(root, { standin: "hold" });
    const h = await host(root, b.env);
    const started = Date.now();
    // ai_test needs the key, so it waits for the start; the status does not.
    let tested = false;
    const testing = h.ipc("ai_test").finally(() => (tested = true));
    const early = await h.ipc("ai_status");
    assert.equal(tested, false, "the status waited for the keyring");
    assert.equal(early.body.hasKey, true);
    assert.equal(early.body.keyStore, "keyring");
    assert.equal((await h.ipc("voice_status")).body.keyStore, "file");

    await testing;
    // One budget for the whole start, well inside the bus's own 25 s
    // time-out that each of its calls used to run into in turn.
    assert.ok(Date.now() - started < 20_000, `the start took ${Date.now() - started} ms`);
    assert.deepEqual(await b.calls(), ["SearchItems"]);
    const late = await h.ipc("ai_status");
    assert.equal(late.body.hasKey, true);
    assert.equal(late.body.keyStore, "unreachable");
    assert.equal(await readFile(statePath(root), "utf8"), old);
  });

  test("a bus time-out ends the start like its own: the next key is not asked for", async () => {
    const root = await freshRoot();
    await writeOldState(root, { "ai.apiKey": KEPT, "voice.apiKey": KEPT, "voice.baseUrl": `${speech.url}/v1` });
    const b = await bus(root, { standin: "no-reply" });
    const h = await host(root, b.env);
    await startDone(h);
    assert.deepEqual(await b.calls(), ["SearchItems"]);
    assert.equal((await h.ipc("voice_status")).body.keyStore, "unreachable");
  });

  test("a key cleared while the keyring did not answer is removed from it at the next start that reaches it", async () => {
    const root = await freshRoot();
    const real = await bus(root);
    let h = await host(root, real.env);
    let r = await h.ipc("ai_configure", { baseUrl: `${chat.url}/v1`, apiKey: AI_KEY, model: "m" });
    assert.equal(r.body.keyStore, "keyring");
    await h.stop();
    await real.stop();

    const stuck = await bus(root, { standin: "hold" });
    h = await host(root, stuck.env);
    r = await h.ipc("ai_configure", { apiKey: "" });
    assert.equal(r.body.hasKey, false);
    await h.stop();
    await stuck.stop();

    const back = await bus(root);
    h = await host(root, back.env);
    await startDone(h);
    assert.equal((await readState(root)).settings["ai.apiKey"], undefined);
    await h.stop();
    // The marker put back by hand finds nothing behind it.
    const state = await readState(root);
    state.settings["ai.apiKey"] = KEPT;
    await writeFile(statePath(root), JSON.stringify(state), { mode: 0o600 });
    h = await host(root, back.env);
    await startDone(h);
    assert.equal((await h.ipc("ai_status")).body.hasKey, false);
  });

  test("no session bus at all: keys are kept in the private state.json as before", async () => {
    const root = await freshRoot();
    const runtime = path.join(root, "run");
    await mkdir(runtime, { mode: 0o700 });
    const env = { DBUS_SESSION_BUS_ADDRESS: undefined, XDG_RUNTIME_DIR: runtime, DISPLAY: undefined };
    let h = await host(root, env);
    let r = await h.ipc("ai_configure", { baseUrl: `${chat.url}/v1`, apiKey: AI_KEY, model: "m" });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.body.keyStore, "file");
    r = await h.ipc("voice_configure", { baseUrl: `${speech.url}/v1`, apiKey: VOICE_KEY });
    assert.equal(r.body.keyStore, "file");
    const settings = (await readState(root)).settings;
    assert.equal(settings["ai.apiKey"], AI_KEY);
    assert.equal(settings["voice.apiKey"], VOICE_KEY);
    assert.equal((await stat(statePath(root))).mode & 0o777, 0o600);
    await h.stop();
    h = await host(root, env);
    assert.deepEqual(await keysSent(h), { ai: `Bearer ${AI_KEY}`, voice: `Bearer ${VOICE_KEY}` });
  });
});
