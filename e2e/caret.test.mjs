// The drawn caret in Chromium against the browser host: it follows typing in
// the rich editor and in the source editor (screenshots kept under
// build/smoke), sits on the native caret's place, and with reduced motion
// preferred nothing is drawn and the native caret shows.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startTesthost } from "./lib/testhost.mjs";

const WAIT = 20_000;
const here = path.dirname(fileURLToPath(import.meta.url));
const smokeDir = path.resolve(here, "../build/smoke");

/** The drawn caret's box and the collapsed selection's box, once the caret has settled. */
async function caretAndSelection(page) {
  await page.waitForTimeout(200);
  return page.evaluate(() => {
    const caret = document.getElementById("nw-smooth-caret");
    const box = caret.getBoundingClientRect();
    const sel = getSelection();
    const range = sel.getRangeAt(0);
    let r = range.getClientRects()[0] ?? range.getBoundingClientRect();
    if (!r || r.height === 0) {
      const probe = document.createRange();
      const n = range.startContainer;
      if (n.nodeType === 3 && range.startOffset > 0) {
        probe.setStart(n, range.startOffset - 1);
        probe.setEnd(n, range.startOffset);
        const c = probe.getBoundingClientRect();
        r = { left: c.right, top: c.top, height: c.height };
      }
    }
    return {
      visible: caret.classList.contains("is-visible"),
      opacity: getComputedStyle(caret).display,
      caret: { x: box.left, y: box.top, h: box.height },
      sel: { x: r.left, y: r.top, h: r.height },
      marked: document.activeElement?.getAttribute("data-smooth-caret"),
      caretColor: getComputedStyle(document.activeElement).caretColor,
    };
  });
}

/**
 * The most pixels of the caret's colour in the caret's neighbourhood over one
 * blink period: the blink's dim half draws it faint, so one screenshot taken
 * then (a slow machine lands there easily) would see none.
 */
async function caretPixels(page, file) {
  await page.screenshot({ path: path.join(smokeDir, file), animations: "disabled" });
  let most = 0;
  for (let shot = 0; shot < 8 && most <= 4; shot++) {
    if (shot > 0) await page.waitForTimeout(150);
    most = Math.max(most, await caretPixelsNow(page));
  }
  return most;
}

async function caretPixelsNow(page) {
  const at = await page.evaluate(() => document.getElementById("nw-smooth-caret").getBoundingClientRect().toJSON());
  const clip = { x: Math.max(0, at.x - 6), y: Math.max(0, at.y - 2), width: 14, height: at.height + 4 };
  const png = await page.screenshot({ clip, animations: "disabled" });
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.width;
    canvas.height = img.height;
    const g = canvas.getContext("2d");
    g.drawImage(img, 0, 0);
    const data = g.getImageData(0, 0, img.width, img.height).data;
    let blue = 0;
    // The light theme's caret is #3b6fd8.
    for (let i = 0; i < data.length; i += 4) if (Math.abs(data[i] - 0x3b) < 40 && Math.abs(data[i + 1] - 0x6f) < 40 && Math.abs(data[i + 2] - 0xd8) < 40) blue++;
    return blue;
  }, png.toString("base64"));
}

describe("smooth caret", { timeout: 120_000 }, () => {
  let host, browser;
  before(async () => {
    await mkdir(smokeDir, { recursive: true });
    host = await startTesthost();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test("follows typing in the rich and the source editor", async () => {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(host.pageUrl());
    const editor = page.locator("#editor .ProseMirror");
    await editor.waitFor({ timeout: WAIT });
    await editor.click();
    await page.keyboard.type("第一行文字");
    const first = await caretAndSelection(page);
    assert.equal(first.visible, true);
    assert.equal(first.marked, "active");
    assert.equal(first.caretColor, "rgba(0, 0, 0, 0)");
    assert.ok(Math.abs(first.caret.x - first.sel.x) <= 2, JSON.stringify(first));
    assert.ok(first.caret.y >= first.sel.y - 4 && first.caret.y + first.caret.h <= first.sel.y + first.sel.h + 6, JSON.stringify(first));
    assert.ok((await caretPixels(page, "caret-rich.png")) > 4, "no caret pixels in the rich editor");
    await page.keyboard.type("再多几个字");
    const second = await caretAndSelection(page);
    assert.ok(second.caret.x > first.caret.x + 20, `moved from ${first.caret.x} to ${second.caret.x}`);
    assert.ok(Math.abs(second.caret.x - second.sel.x) <= 2, JSON.stringify(second));

    // The source editor.
    await page.keyboard.press("Control+/");
    const source = page.locator("#source-pane .cm-content");
    await source.waitFor({ timeout: WAIT });
    await source.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("\n源码里打字");
    const inSource = await caretAndSelection(page);
    assert.equal(inSource.visible, true);
    assert.equal(inSource.marked, "active");
    assert.ok(Math.abs(inSource.caret.x - inSource.sel.x) <= 2, JSON.stringify(inSource));
    assert.equal(await page.locator("#source-pane .cm-editor").getAttribute("data-smooth-caret"), "active");
    assert.ok((await caretPixels(page, "caret-source.png")) > 4, "no caret pixels in the source editor");

    // A dialog's own field takes the caret; the editor's is hidden behind it.
    await page.keyboard.press("Control+K");
    await page.locator(".palette input").waitFor();
    await page.keyboard.type("ab");
    const inPalette = await caretAndSelection(page).catch(() => null);
    const paletteBox = await page.locator(".palette input").boundingBox();
    const drawn = await page.evaluate(() => document.getElementById("nw-smooth-caret").getBoundingClientRect().toJSON());
    assert.ok(drawn.x >= paletteBox.x && drawn.x <= paletteBox.x + paletteBox.width, JSON.stringify({ drawn, paletteBox, inPalette }));
    assert.ok(drawn.y >= paletteBox.y - 2 && drawn.y <= paletteBox.y + paletteBox.height, JSON.stringify({ drawn, paletteBox }));
    await page.keyboard.press("Escape");
    await context.close();
    assert.deepEqual(errors, []);
  });

  test("with reduced motion the native caret shows and nothing is drawn", async () => {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, reducedMotion: "reduce" });
    const page = await context.newPage();
    await page.goto(host.pageUrl());
    const editor = page.locator("#editor .ProseMirror");
    await editor.waitFor({ timeout: WAIT });
    await editor.click();
    await page.keyboard.type("安静的光标");
    const state = await caretAndSelection(page);
    assert.equal(state.visible, false);
    assert.equal(state.opacity, "none");
    assert.equal(state.marked, null);
    assert.notEqual(state.caretColor, "rgba(0, 0, 0, 0)");
    await page.screenshot({ path: path.join(smokeDir, "caret-reduced.png") });
    await context.close();
  });
});
