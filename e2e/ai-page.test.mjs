// The page's AI in Chromium against the browser host, with the fake
// chat-completions peer of tests/peers on 127.0.0.1 as the service: the
// settings dialog, a streamed rewrite accepted and undone, a per-paragraph
// run with a failing paragraph, a stop with a late reply, ghost completion,
// AI switched off, and the one-click tidy of pasted plain text.
import assert from "node:assert/strict";
import { mkdtemp, readFile, realpath, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { sseChunk, startPeer } from "./lib/peers.mjs";
import { launchBrowser, startTesthost } from "./lib/testhost.mjs";
import { waitFor } from "./lib/wait.mjs";

const WAIT = 20_000;
const SLOW = { timeout: 120_000 };
const KEY = "sk-page-0123456789";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


const DOC = "第一段原来的文字。\n\n第二段也要改一改。\n\n第三段还有内容。\n";
const PLAIN = [
  "项目周报",
  "本周完成了接口开发和联调工作，进展顺利。",
  "一、本周进展",
  "完成登录模块",
  "完成支付模块",
  "二、下周计划",
  "1、上线准备",
  "2、性能测试",
].join("\n");
// The text ends with a line break: its last, empty line is labelled too.
const TIDY_LABELS = ["h1", "p", "h2", "ul", "ul", "h2", "ol", "ol", "blank"];

const chatJson = (content) => ({ json: { choices: [{ message: { role: "assistant", content } }] } });

/** The fake service, a testhost opening `name` (written from `text`) and its page in Chromium. */
async function startAiPage(name, text, configure) {
  const peer = await startPeer("chat.mjs");
  const dir = await realpath(await mkdtemp(path.join(tmpdir(), "nw-e2e-ai-")));
  await writeFile(path.join(dir, name), text);
  const host = await startTesthost({ args: [path.join(dir, name)], cwd: dir, env: { no_proxy: "127.0.0.1,localhost" } });
  if (configure) {
    const r = await host.ipc("ai_configure", { baseUrl: `${peer.url}/v1`, apiKey: KEY, model: "model-a" });
    assert.equal(r.body.mode, "direct");
  }
  const browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(host.pageUrl());
  await page.locator("#editor .ProseMirror").waitFor({ timeout: WAIT });
  await waitFor(`${name} open`, async () => (await page.locator("#doc-name").textContent()) === name);
  return {
    peer, dir, host, browser, context, page, errors,
    async stop() {
      await context.close();
      await browser.close();
      await host.stop();
      await peer.stop();
      await rm(dir, { recursive: true, force: true });
    },
  };
}

describe("the page's AI against a fake service", SLOW, () => {
  let run, host, peer, page, errors;
  const chatRequests = async () => (await peer.requests()).filter((r) => r.path.endsWith("/chat/completions") || r.path.endsWith("/models"));

  before(async () => {
    run = await startAiPage("doc.md", DOC, false);
    ({ host, peer, page, errors } = run);
  });
  after(() => run?.stop());

  const toast = () => page.locator("#toast.show").textContent().catch(() => null);
  // The document's own text: suggestions and proposals drawn into it are left out.
  const editorText = () =>
    page.locator("#editor .ProseMirror").evaluate((el) =>
      [...el.children].map((c) => {
        const copy = c.cloneNode(true);
        for (const w of copy.querySelectorAll(".ai-ghost, .ai-new")) w.remove();
        return `${c.tagName}:${copy.textContent}`;
      }),
    );
  const palette = async (text) => {
    await page.keyboard.press("Control+K");
    await page.locator(".palette input").waitFor();
    await page.keyboard.type(text);
    await sleep(100);
    await page.keyboard.press("Enter");
  };
  const select = (text) =>
    page.evaluate((w) => {
      const root = document.querySelector("#editor .ProseMirror");
      root.focus();
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const at = n.textContent.indexOf(w);
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(n, at);
        range.setEnd(n, at + w.length);
        getSelection().removeAllRanges();
        getSelection().addRange(range);
        return;
      }
      throw new Error(`no ${w}`);
    }, text).then(() => sleep(100));
  const selectAll = () =>
    page.evaluate(() => {
      const root = document.querySelector("#editor .ProseMirror");
      root.focus();
      const range = document.createRange();
      range.selectNodeContents(root);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    }).then(() => sleep(100));

  test("no AI entries and no requests before a service is configured", async () => {
    assert.equal(await page.evaluate(() => document.body.classList.contains("ai-ready")), false);
    await page.keyboard.press("Control+K");
    await page.locator(".palette input").waitFor();
    await page.keyboard.type("AI 改写");
    const rows = await page.locator(".palette .results .label").allTextContents();
    assert.ok(!rows.some((r) => r.startsWith("AI 改写：")), rows.join(" "));
    await page.keyboard.press("Escape");
  });

  test("the settings dialog lists the fake's models and the connection test answers", async () => {
    await palette("AI 设置");
    await page.locator(".ai-panel").waitFor();
    assert.equal(await page.locator(".ai-panel").getAttribute("aria-label"), "AI 写作助手");
    await page.locator(".ai-preset").selectOption("custom");
    await page.locator(".ai-base").fill(`${peer.url}/v1`);
    await page.locator(".ai-key").fill(KEY);
    await page.locator(".ai-refresh").click();
    await waitFor("the model list", async () => (await page.locator(".ai-result").textContent()) === "已拉取 2 个可选模型" || page.locator(".ai-result").textContent());
    const options = await page.locator(".ai-model-pick option").evaluateAll((o) => o.map((x) => x.value));
    assert.deepEqual(options, ["model-a", "model-b", "__custom__"]);
    await page.locator(".ai-model-pick").selectOption("model-a");
    await page.locator(".ai-panel .ai-switch input").nth(1).check();
    await page.locator(".ai-test").click();
    await waitFor("the test answer", async () => (await page.locator(".ai-result").textContent()) === "已保存 · model-a 可用（回复：ok）" || page.locator(".ai-result").textContent());
    assert.equal(await page.locator(".ai-key").inputValue(), "", "the key field is emptied after saving");
    assert.equal(await page.locator(".ai-key-note").textContent(), "已经保存了一个 Key。留空则沿用，输入新的会覆盖。");
    // This host has no session bus, so no keyring: the key went to the file.
    assert.equal(await page.locator(".ai-key-place").textContent(), "系统钥匙串不可用，密钥保存在本机设置文件中（仅本用户可读）");
    assert.equal(JSON.parse(await readFile(path.join(host.dataDir, "state.json"), "utf8")).settings["ai.apiKey"], KEY);
    const models = (await peer.requests()).find((r) => r.path === "/v1/models");
    assert.equal(models.headers.authorization, `Bearer ${KEY}`);
    await page.locator(".ai-cancel").click();
    assert.equal(await page.locator(".ai-overlay").count(), 0);
    assert.equal(await page.evaluate(() => document.body.classList.contains("ai-ready")), true);
    const status = await host.ipc("ai_status");
    assert.equal(status.body.mode, "direct");
    assert.equal(status.body.completion, true);
  });

  test("润色 streams a proposal; 采纳 applies it and one undo restores the original", async () => {
    await peer.reset();
    await peer.script("POST /v1/chat/completions", [
      { writes: [sseChunk("第一段", 50), sseChunk("改好的", 400), sseChunk("文字。", 400), { text: "data: [DONE]\n\n" }] },
    ]);
    await select("第一段原来的文字。");
    await palette("AI 改写：润色");
    await page.locator(".ai-new.ai-streaming").waitFor({ timeout: WAIT });
    assert.ok((await page.locator(".ai-new").textContent()).startsWith("第一段"));
    await page.locator(".ai-bar.ready").waitFor({ timeout: WAIT });
    assert.equal(await page.locator(".ai-new").textContent(), "第一段改好的文字。");
    const [sent] = await chatRequests();
    const body = JSON.parse(sent.body);
    assert.equal(body.stream, true);
    assert.ok(body.messages[1].content.includes("第一段原来的文字。"));
    await page.locator(".ai-bar.ready button.accept").click();
    await waitFor("accepted", async () => (await editorText())[0] === "P:第一段改好的文字。" || editorText());
    await page.keyboard.press("Control+Z");
    await waitFor("undone", async () => (await editorText())[0] === "P:第一段原来的文字。" || editorText());
  });

  test("a three-paragraph run with one failing paragraph ends in the summing-up toast", async () => {
    await peer.reset();
    const ok = (text) => ({ writes: [sseChunk(text, 30), { text: "data: [DONE]\n\n" }] });
    await peer.script("POST /v1/chat/completions", [ok("改写甲。"), { status: 429, json: { error: { message: "" } } }, ok("改写乙。")]);
    await selectAll();
    await palette("AI 逐段改写");
    await page.locator(".popup-menu").waitFor();
    await page.locator(".popup-menu button.item", { hasText: "润色" }).first().click();
    await waitFor("the toast", async () => (await toast()) === "2 段已改，1 段失败：请求太频繁，稍后再试" || toast());
    await page.locator(".ai-review").waitFor();
    assert.equal(await page.locator(".ai-review-row").count(), 2);
    await page.locator(".ai-review-reject-all").click();
    assert.equal(await page.locator(".ai-new").count(), 0);
    assert.equal((await chatRequests()).length, 3);
  });

  test("Escape while streaming stops it, and the late reply places nothing", async () => {
    await peer.reset();
    await peer.script("POST /v1/chat/completions", [
      { writes: [sseChunk("改", 50), sseChunk("了一半", 1500), sseChunk("又一半", 300), { text: "data: [DONE]\n\n" }] },
    ]);
    await select("第三段还有内容。");
    await palette("AI 改写：精简");
    await page.locator(".ai-new.ai-streaming").waitFor({ timeout: WAIT });
    await page.keyboard.press("Escape");
    await waitFor("the proposal gone", async () => (await page.locator(".ai-new").count()) === 0);
    assert.equal(await page.locator(".ai-bar").count(), 0);
    await sleep(2500);
    assert.equal(await page.locator(".ai-new").count(), 0);
    assert.equal(await page.locator(".ai-bar").count(), 0);
    assert.equal((await editorText())[2], "P:第三段还有内容。");
  });

  test("ghost completion appears after typing and a pause; Tab inserts it", async () => {
    await peer.reset();
    await peer.script("POST /v1/chat/completions", [chatJson("然后继续写")]);
    await select("第二段也要改一改。");
    await page.keyboard.press("End");
    await page.keyboard.type("再加");
    await page.locator(".ai-ghost").waitFor({ timeout: WAIT });
    assert.equal(await page.locator(".ai-ghost").textContent(), "然后继续写");
    const [sent] = await chatRequests();
    assert.ok(JSON.parse(sent.body).messages[1].content.includes("第二段也要改一改。再加"));
    await page.keyboard.press("Tab");
    await waitFor("inserted", async () => (await editorText())[1] === "P:第二段也要改一改。再加然后继续写" || editorText());
    assert.equal(await page.locator(".ai-ghost").count(), 0);
  });

  test("with AI switched off no AI entry shows and no request reaches the fake", async () => {
    await palette("AI 设置");
    await page.locator(".ai-panel").waitFor();
    await page.locator(".ai-panel .ai-switch input").first().uncheck();
    await page.locator(".ai-save").click();
    await waitFor("the dialog closed", async () => (await page.locator(".ai-overlay").count()) === 0);
    assert.equal(await page.evaluate(() => document.body.classList.contains("ai-ready")), false);
    await peer.reset();

    await select("第三段还有内容。");
    await sleep(300);
    assert.equal(await page.locator(".ai-pick:visible").count(), 0);
    assert.equal(await page.locator('.milkdown-toolbar [data-toolbar-item="ai"]:visible').count(), 0);
    await page.keyboard.press("End");
    await page.keyboard.type("继续");
    await sleep(1200);
    assert.equal(await page.locator(".ai-ghost").count(), 0);
    await page.keyboard.press("Control+K");
    await page.locator(".palette input").waitFor();
    await page.keyboard.type("AI");
    const rows = await page.locator(".palette .results .label").allTextContents();
    assert.ok(!rows.some((r) => r.startsWith("AI 改写") || r.startsWith("AI 自由") || r.startsWith("AI 逐段")), rows.join(" "));
    assert.ok(rows.includes("AI 设置…"), "the settings stay reachable");
    await page.keyboard.press("Escape");
    assert.deepEqual(await peer.requests(), []);
    assert.deepEqual(errors, []);
  });
});

describe("one-click tidy against a fake labelling service", SLOW, () => {
  let run, peer, page;
  before(async () => {
    run = await startAiPage("plain.md", "", true);
    ({ peer, page } = run);
    // Plain Chinese text pasted into the empty document; it is saved as the lines it was.
    await page.evaluate((text) => {
      const el = document.querySelector("#editor .ProseMirror");
      el.focus();
      const data = new DataTransfer();
      data.setData("text/plain", text);
      el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, PLAIN);
    const file = path.join(run.dir, "plain.md");
    await waitFor("the pasted text saved", async () => (await readFile(file, "utf8")) === PLAIN + "\n" || readFile(file, "utf8"));
  });
  after(() => run?.stop());

  const toast = () => page.locator("#toast.show").textContent().catch(() => null);
  const blocks = () => page.locator("#editor .ProseMirror").evaluate((el) => [...el.children].map((c) => c.tagName));
  const labels = JSON.stringify({ labels: TIDY_LABELS });

  test("an edit during the tidy aborts it and keeps the user's text", async () => {
    await peer.script("POST /v1/chat/completions", [{ ...chatJson(labels), delayMs: 1500 }]);
    await page.evaluate(() => document.querySelector("#editor .ProseMirror").focus());
    await page.keyboard.press("Control+Alt+L");
    await waitFor("the hint busy", async () => (await page.locator("#tidy-hint.busy").count()) === 1);
    await page.keyboard.type("甲");
    await waitFor("the abort", async () => (await toast()) === "整理期间文档已变动，已保留你的最新内容" || toast());
    assert.ok((await blocks()).every((t) => t === "P"), "nothing was replaced");
    await page.keyboard.press("Control+Z");
  });

  test("the tidy makes valid headings and lists in one undo step", async () => {
    await peer.reset();
    await peer.script("POST /v1/chat/completions", [chatJson(labels)]);
    await page.keyboard.press("Control+Alt+L");
    await waitFor("the toast", async () => (await toast()) === "已AI 整理，可以用撤销恢复" || toast());
    // The editor keeps an empty paragraph after a closing list to type into.
    assert.deepEqual((await blocks()).slice(0, 6), ["H1", "P", "H2", "UL", "H2", "OL"]);
    assert.deepEqual(await page.locator("#editor .ProseMirror ol li .content-dom").allTextContents(), ["上线准备", "性能测试"]);
    const [sent] = await peer.requests();
    const body = JSON.parse(sent.body);
    assert.deepEqual(body.response_format, { type: "json_object" });
    assert.ok(body.messages[1].content.includes("一、本周进展"));
    await page.keyboard.press("Control+Z");
    await waitFor("undone", async () => (await blocks()).every((t) => t === "P") || blocks());
    const text = await page.locator("#editor .ProseMirror").innerText();
    assert.ok(text.includes("1、上线准备"), text);
  });
});
