// The voice commands through the browser host: ALSA's file plug-in stands in
// for the microphone (an asoundrc under XDG_CONFIG_HOME feeding a 48 kHz
// stereo tone), and the fake speech-to-text peer of tests/peers is the service.
import assert from "node:assert/strict";
import { readFile, rm } from "node:fs/promises";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fakeMicrophone } from "./lib/microphone.mjs";
import { startPeer } from "./lib/peers.mjs";
import { startTesthost } from "./lib/testhost.mjs";

const TIMEOUT = { timeout: 90_000 };
const KEY = "sk-voice-e2e-0123456789";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function closedPort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

describe("dictation against a fake service", TIMEOUT, () => {
  let host, peer, mic;
  before(async () => {
    peer = await startPeer("speech.mjs");
    mic = await fakeMicrophone();
    host = await startTesthost({ env: { no_proxy: "127.0.0.1,localhost", XDG_CONFIG_HOME: mic } });
  });
  after(async () => {
    await host?.stop();
    await peer?.stop();
    if (mic) await rm(mic, { recursive: true, force: true });
  });

  async function record() {
    const start = await host.ipc("voice_start");
    assert.equal(start.status, 200, start.text);
    assert.deepEqual(start.body, { ok: true });
    await sleep(100);
    return host.ipc("voice_stop");
  }

  test("settings: a refused address stores nothing, the key never reaches the page", async () => {
    const state = await readFile(path.join(host.dataDir, "state.json"), "utf8").catch(() => "");
    let r = await host.ipc("voice_configure", { baseUrl: "http://speech.example/v1", apiKey: KEY });
    assert.equal(r.status, 400);
    assert.match(r.body, /^服务地址只支持 https，或本机\/局域网 IP 的 http.*这次的设置没有保存$/);
    assert.equal(await readFile(path.join(host.dataDir, "state.json"), "utf8").catch(() => ""), state);
    r = await host.ipc("voice_configure", { baseUrl: `${peer.url}/v1/`, apiKey: ` ${KEY} `, model: " m-e2e " });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.body.ready, true);
    assert.equal(r.body.model, "m-e2e");
    assert.ok(!r.text.includes(KEY));
    const init = await host.ipc("window_init");
    assert.ok(!init.text.includes(KEY), "window_init holds no key");
  });

  test("a recording of the fake microphone comes back as the trimmed transcript", async () => {
    await peer.reset();
    const start = await host.ipc("voice_start");
    assert.equal(start.status, 200, start.text);
    const again = await host.ipc("voice_start");
    assert.equal(again.status, 400);
    assert.equal(again.body, "已经在录音了");
    await sleep(100);
    const r = await host.ipc("voice_stop");
    assert.equal(r.status, 200, r.text);
    assert.match(r.body, /^听到了 \d+ 个采样$/);
    const [seen] = await peer.requests();
    assert.equal(seen.headers.authorization, `Bearer ${KEY}`);
  });

  test("refusals carry their texts and the next recording starts normally", async () => {
    await peer.reset();
    await peer.script("POST /v1/audio/transcriptions", [
      { status: 429, json: { error: { message: "too many" } } },
    ]);
    let r = await record();
    assert.equal(r.status, 400);
    assert.equal(r.body, "请求太频繁，稍后再试：too many");

    // A key goes only to the address it was saved with: each move brings its own.
    await host.ipc("voice_configure", { baseUrl: `http://127.0.0.1:${await closedPort()}/v1`, apiKey: KEY });
    r = await record();
    assert.equal(r.body, "连不上语音服务，检查网络或地址");

    await host.ipc("voice_configure", { baseUrl: `${peer.url}/v1`, apiKey: KEY });
    r = await record();
    assert.equal(r.status, 200, r.text);
    assert.match(r.body, /^听到了 \d+ 个采样$/);
    assert.equal((await host.ipc("voice_cancel")).body, null);
  });
});
