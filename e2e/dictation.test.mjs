// Dictation in Chromium against the browser host: the voice dialog stores a
// service (the fake speech peer of tests/peers), the button appears, records
// the fake microphone (ALSA's file plug-in) and puts the transcript at the
// caret; Escape while the microphone is still opening cancels, and the next
// recording works.
import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import { fakeMicrophone } from "./lib/microphone.mjs";
import { startPeer } from "./lib/peers.mjs";
import { launchBrowser, startTesthost } from "./lib/testhost.mjs";

const WAIT = 20_000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe("dictation from the page", { timeout: 120_000 }, () => {
  let host, peer, mic, browser;
  before(async () => {
    peer = await startPeer("speech.mjs");
    mic = await fakeMicrophone();
    host = await startTesthost({ env: { no_proxy: "127.0.0.1,localhost", XDG_CONFIG_HOME: mic } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await peer?.stop();
    if (mic) await rm(mic, { recursive: true, force: true });
  });

  test("configure, record, stop: the transcript lands at the caret; Escape during the start cancels", async () => {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await context.newPage();
    const errors = [];
    const sent = [];
    page.on("pageerror", (e) => errors.push(e.message));
    page.on("request", (r) => {
      const m = /^\/ipc\/(.+)$/.exec(new URL(r.url()).pathname);
      if (m) sent.push(decodeURIComponent(m[1]));
    });
    await page.goto(host.pageUrl());
    const editor = page.locator("#editor .ProseMirror");
    await editor.waitFor({ timeout: WAIT });
    const voice = page.locator(".voice-button");
    await page.waitForFunction(() => document.querySelector(".voice-button")?.dataset.ready === "no");
    assert.equal(await voice.isHidden(), true);

    // The dialog, from the palette.
    await page.keyboard.press("Control+K");
    await page.keyboard.type("语音设置");
    await page.keyboard.press("Enter");
    const dialog = page.locator(".voice-overlay .ai-panel");
    await dialog.waitFor();
    assert.equal(await dialog.locator(".voice-key-note").textContent(), "还没有设置 Key。");
    await dialog.locator(".voice-provider").selectOption("custom");
    await dialog.locator(".voice-base").fill(`${peer.url}/v1`);
    await dialog.locator(".voice-model").fill("m-e2e");
    await dialog.locator(".voice-key").fill("sk-page-e2e");
    await dialog.locator(".voice-save").click();
    await page.locator(".voice-overlay").waitFor({ state: "detached" });
    await voice.waitFor({ state: "visible" });

    // Record: the caret sits after the typed text.
    await editor.click();
    await page.keyboard.type("开头：");
    await voice.click();
    await page.waitForFunction(() => document.querySelector(".voice-button")?.dataset.state === "recording", null, { timeout: WAIT });
    await sleep(150);
    await voice.click();
    await page.waitForFunction(() => document.querySelector(".voice-button")?.dataset.state === "idle", null, { timeout: 60_000 });
    const text = await editor.textContent();
    assert.match(text, /开头：听到了 \d+ 个采样/);
    const uploads = (await peer.requests()).filter((r) => r.method === "POST");
    assert.equal(uploads.length, 1);

    // Escape while the microphone is still opening: the start is held back until Escape was pressed.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route("**/ipc/voice_start", async (route) => {
      await held;
      await route.continue();
    });
    const cancelsBefore = sent.filter((c) => c === "voice_cancel").length;
    await voice.click();
    await page.waitForFunction(() => document.querySelector(".voice-button")?.dataset.state === "starting");
    await page.keyboard.press("Escape");
    assert.equal(await voice.getAttribute("data-state"), "idle");
    const late = page.waitForResponse((r) => new URL(r.url()).pathname === "/ipc/voice_start", { timeout: 60_000 });
    release();
    // A late start that opened the microphone is cancelled by the page, so the shell's slot is free again.
    // On a busy machine it may take a few seconds to be answered, and cancelled only then; there it can also
    // fail to open the microphone in time, and a start that failed leaves nothing to cancel.
    const started = (await late).ok();
    const cancels = cancelsBefore + (started ? 2 : 1);
    for (const end = Date.now() + 20_000; Date.now() < end && sent.filter((c) => c === "voice_cancel").length < cancels; ) await sleep(25);
    assert.equal(sent.filter((c) => c === "voice_cancel").length, cancels);
    await page.unroute("**/ipc/voice_start");
    assert.equal(await voice.getAttribute("data-state"), "idle");

    await voice.click();
    await page.waitForFunction(() => document.querySelector(".voice-button")?.dataset.state === "recording", null, { timeout: WAIT });
    await sleep(150);
    await voice.click();
    await page.waitForFunction(() => document.querySelector(".voice-button")?.dataset.state === "idle", null, { timeout: 60_000 });
    assert.equal((await editor.textContent()).match(/听到了 \d+ 个采样/g)?.length, 2);
    await context.close();
    assert.deepEqual(errors, []);
  });
});
