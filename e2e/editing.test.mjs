// Editing real files in Chromium against the browser host: typing and
// autosave, drafts across a restart, another program changing the file, the
// large-deletion guard, two tabs racing a save, and the close and quit checks.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, readdir, readFile, rename, symlink, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { runOtherProgram } from "./lib/other-program.mjs";
import { waitFor } from "./lib/wait.mjs";
import { launchBrowser, openEventStream, startTesthost } from "./lib/testhost.mjs";
import { fileState, folderWith } from "./lib/work.mjs";

const WAIT = 20_000; // deadline for anything the page or the shell should do by itself
const AUTOSAVE_MS = 1000;
const GUARD_MS = 5000;

const STATUS = { saving: "正在保存…", saved: "已保存", draft: "草稿已自动保存", conflict: "文件已在外部修改" };
const BANNER = {
  changed: "这个文件已被其他程序修改。",
  missing: "这个文件已被移动或删除，你的修改还没有保存。",
  redirected: "这个文件已被换成指向别处的链接，不能在这里覆盖。请另存为，或重新打开文稿。",
  guard: /^检测到大段删除，约 ([\d,]+) 字，自动保存将在 5 秒后继续。$/,
  paused: "检测到大段删除，自动保存已暂停。",
};
const BUTTON = {
  keepMine: "保留我的版本",
  loadTheirs: "载入外部版本",
  saveInPlace: "在原位置重新保存",
  undo: "撤销这次删除",
  saveNow: "立即保存",
};
const TOAST = { reloaded: "文件已在其他程序中修改，已载入最新内容", draftRestored: "已恢复上次未保存的草稿" };

// Each test starts its own host and page; on a busy two-core machine that alone takes seconds.
const SLOW = { timeout: 120_000 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** `diff -u` of two files, as its text (diff answers 1 when they differ). */
function runDiff(a, b) {
  return new Promise((resolve, reject) => {
    execFile("diff", ["-u", a, b], (error, stdout) => (error && error.code !== 1 ? reject(error) : resolve(stdout)));
  });
}

// ---- files --------------------------------------------------------------------

async function readOrNull(file) {
  try {
    return await readFile(file, "utf8");
  } catch (e) {
    if (e.code === "ENOENT") return null;
    throw e;
  }
}

/** Polls until the file holds `expected` (null: is gone); answers when that was first seen. */
async function waitForFile(file, expected, timeout = WAIT) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await readOrNull(file);
    if (last === expected) return Date.now();
    if (Date.now() > deadline) {
      assert.fail(`${path.basename(file)} holds ${JSON.stringify(last)}, expected ${JSON.stringify(expected)}`);
    }
    await sleep(25);
  }
}

// ---- the page -------------------------------------------------------------------

// Installed before the page's scripts: a log of what the status chip, the
// toast and the banner showed, since a toast or a short status is gone again
// before a poll from outside would see it.
function recordUi() {
  const log = [];
  window.__ui = log;
  let last = {};
  const look = () => {
    const chip = document.getElementById("save-status");
    const toast = document.getElementById("toast");
    const banner = document.getElementById("banner");
    const now = {
      status: chip && !chip.hidden ? (chip.querySelector(".text")?.textContent ?? "") : "",
      toast: toast?.classList.contains("show") ? toast.textContent : "",
      banner: banner && !banner.hidden ? (banner.querySelector(".message")?.textContent ?? "") : "",
    };
    for (const kind of Object.keys(now)) {
      if (now[kind] !== last[kind] && now[kind] !== "") log.push({ kind, text: now[kind], at: Date.now() });
    }
    last = now;
  };
  new MutationObserver(look).observe(document, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: ["hidden", "class"],
  });
}

/**
 * A window's page in a context of its own. `calls` lists the page's commands
 * in the order sent ({command, args, at}, plus `reply` once answered);
 * `errors` collects uncaught page errors.
 */
async function openWindow(browser, host, label = "doc-0") {
  const context = await browser.newContext();
  const page = await context.newPage();
  const calls = [];
  const errors = [];
  const consoleErrors = [];
  const byRequest = new Map();
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  page.on("request", (r) => {
    const m = /^\/ipc\/([^/?]+)$/.exec(new URL(r.url()).pathname);
    if (!m) return;
    let args = {};
    try {
      args = JSON.parse(r.postData() || "{}");
    } catch {
      args = r.postData();
    }
    const call = { command: decodeURIComponent(m[1]), args, at: Date.now() };
    byRequest.set(r, call);
    calls.push(call);
  });
  page.on("response", async (r) => {
    const call = byRequest.get(r.request());
    if (!call) return;
    try {
      const text = await r.text();
      call.reply = { status: r.status(), body: text === "" ? null : JSON.parse(text), at: Date.now() };
    } catch {
      call.reply = { status: r.status(), body: undefined, at: Date.now() };
    }
  });
  await page.addInitScript(recordUi);
  await page.goto(host.pageUrl(label));
  const win = {
    label,
    page,
    context,
    calls,
    errors,
    consoleErrors,
    editor: page.locator("#editor .ProseMirror"),
    named: (command) => calls.filter((c) => c.command === command),
    ui: () => page.evaluate(() => window.__ui),
    close: () => context.close().catch(() => {}),
    /** The first call after `from` (a call count) that fits, once sent (or answered). */
    async sent(command, from = 0, fits = () => true, { answered = false } = {}) {
      const deadline = Date.now() + WAIT;
      for (;;) {
        const call = calls.slice(from).find((c) => c.command === command && (c.reply || !answered) && fits(c));
        if (call) return call;
        if (Date.now() > deadline) {
          const what = answered ? "answered" : "sent";
          assert.fail(`${label}: no ${what} ${command} after call ${from}; sent: ${calls.slice(from).map((c) => c.command)}`);
        }
        await sleep(5);
      }
    },
    answered: (command, from = 0, fits = () => true) => win.sent(command, from, fits, { answered: true }),
  };
  return win;
}

async function statusText(page) {
  return page.evaluate(() => {
    const chip = document.getElementById("save-status");
    return chip.hidden ? "" : chip.querySelector(".text").textContent;
  });
}

async function waitForStatus(page, text) {
  try {
    await page.waitForFunction(
      (want) => {
        const chip = document.getElementById("save-status");
        return !chip.hidden && chip.querySelector(".text").textContent === want;
      },
      text,
      { timeout: WAIT },
    );
  } catch (e) {
    assert.fail(`status never became ${text}; it shows ${JSON.stringify(await statusText(page))}`);
  }
}

async function waitForBanner(page, message) {
  const banner = page.locator("#banner");
  await banner.waitFor({ state: "visible", timeout: WAIT });
  const text = () => banner.locator(".message").textContent();
  const deadline = Date.now() + WAIT;
  while (!(message instanceof RegExp ? message.test(await text()) : (await text()) === message)) {
    if (Date.now() > deadline) assert.fail(`the banner says ${JSON.stringify(await text())}, expected ${message}`);
    await sleep(25);
  }
  return text();
}

const bannerButtons = (page) => page.locator("#banner .buttons button").allTextContents();

/** The log entries of one kind from `since` on, as texts. */
const shown = (ui, kind, since = 0) => ui.filter((e) => e.kind === kind && e.at >= since).map((e) => e.text);

/** Puts the caret at the end of the paragraph holding `text` and types there. */
async function typeAtEndOf(win, text, typed) {
  await win.editor.locator("p", { hasText: text }).first().click();
  await win.page.keyboard.press("End");
  await win.page.keyboard.type(typed);
}

/** Waits until the page has started with a document and shows it as saved. */
async function openDocumentWindow(browser, host, name, label = "doc-0") {
  const win = await openWindow(browser, host, label);
  try {
    await win.page.locator("#doc-name", { hasText: name }).waitFor({ state: "attached", timeout: WAIT });
    await win.editor.waitFor({ timeout: WAIT });
  } catch (e) {
    const seen = await win.page.locator("#doc-name").textContent().catch(() => "?");
    assert.fail(
      `${label} never showed ${name} (it shows ${JSON.stringify(seen)}): ${e.message}\n` +
        `commands: ${JSON.stringify(win.calls.map((c) => [c.command, c.reply?.status]))}\n` +
        `console errors: ${JSON.stringify(win.consoleErrors)}\npage errors: ${JSON.stringify(win.errors)}\n` +
        `host stderr: ${host.stderr}`,
    );
  }
  await waitForStatus(win.page, STATUS.saved);
  return win;
}

async function post(host, route, body) {
  const res = await host.fetch(route, { method: "POST", body: body === undefined ? "" : JSON.stringify(body) });
  const text = await res.text();
  assert.equal(res.status, 200, `${route} answered ${res.status}: ${text}`);
  return text === "" ? null : JSON.parse(text);
}

const drop = (host, label, paths) => post(host, `/test/drop?window=${label}`, { paths });

async function waitForWindows(host, labels) {
  const deadline = Date.now() + WAIT;
  let now;
  while (JSON.stringify((now = (await host.windows()).map((w) => w.label))) !== JSON.stringify(labels)) {
    if (Date.now() > deadline) assert.fail(`windows are ${JSON.stringify(now)}, expected ${JSON.stringify(labels)}`);
    await sleep(50);
  }
}

/** Types one character every 150 ms until `work` settles, so the edits are unsaved throughout; answers how many. */
async function typeWhile(win, work) {
  let done = false;
  const finished = work.finally(() => (done = true));
  let n = 0;
  while (!done) {
    await win.page.keyboard.type("x");
    n++;
    await sleep(150);
  }
  await finished;
  await win.page.keyboard.type("x");
  return n + 1;
}

function noPageErrors(...wins) {
  for (const win of wins) assert.deepEqual(win.errors, [], `${win.label}: uncaught page errors`);
}

// ---- the tests -------------------------------------------------------------------

describe("editing in Chromium against the testhost", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(() => browser?.close());

  async function start(t, options) {
    const host = await startTesthost(options);
    t.after(() => host.stop());
    return host;
  }

  test("a document from the command line: shown, typed into, saved with its untouched blocks as they were", SLOW, async (t) => {
    const ORIGINAL = "# Field notes\n\nThe first paragraph.\n\n* apples\n* pears\n";
    const EXPECTED = "# Field notes\n\nThe first paragraph. Added 文字.\n\n* apples\n* pears\n";
    const work = await folderWith(t, "editing", { "notes.md": ORIGINAL });
    const doc = path.join(work, "notes.md");
    const host = await start(t, { args: [doc], cwd: work });
    const win = await openDocumentWindow(browser, host, "notes.md");
    t.after(win.close);

    assert.equal(await win.page.locator("#doc-name").getAttribute("title"), doc);
    assert.deepEqual(await host.windows(), [{ label: "doc-0", title: "notes.md - NoteWisp" }]);
    // The heading's text, without the "# " marker drawn while the caret is in it.
    const headingText = await win.editor.locator("h1").evaluate((h) => [...h.childNodes].filter((n) => !n.classList?.contains("md-marker")).map((n) => n.textContent).join(""));
    assert.equal(headingText, "Field notes");
    assert.deepEqual(await win.editor.locator("li").allInnerTexts(), ["apples", "pears"]);

    const typingFrom = Date.now();
    // The last key's time as the page took it in: the typing call can come back hundreds of ms after that on a busy machine.
    await win.page.evaluate(() => document.addEventListener("input", () => (window.__lastInput = Date.now()), true));
    await typeAtEndOf(win, "The first paragraph.", " Added 文字.");
    const typed = (await win.page.evaluate(() => window.__lastInput)) ?? Date.now();
    const written = await waitForFile(doc, EXPECTED);
    t.diagnostic(`on disk ${written - typed} ms after the last key`);
    await waitForStatus(win.page, STATUS.saved);

    const statuses = shown(await win.ui(), "status", typingFrom);
    assert.deepEqual(statuses, [STATUS.saving, STATUS.saved], "the status chip after typing");
    // One write for the whole burst, an autosave delay after the last key.
    const writes = win.named("write_document");
    assert.deepEqual(writes.map((c) => c.args), [{ content: EXPECTED, force: false }]);
    assert.deepEqual((await win.answered("write_document")).reply.body, { status: "saved" });
    assert.ok(writes[0].at - typed >= AUTOSAVE_MS - 100, `written ${writes[0].at - typed} ms after the last key`);
    // The text it replaced went to the history first.
    const history = win.named("history_save");
    assert.deepEqual(history.map((c) => c.args.content), [ORIGINAL]);
    assert.ok(history[0].at <= writes[0].at);

    // Typing again the moment the next save goes out: nothing typed is left behind.
    await win.page.keyboard.type(" Then");
    await win.sent("write_document", win.calls.length);
    await win.page.keyboard.type(" more.");
    const FINAL = EXPECTED.replace("文字.", "文字. Then more.");
    await waitForFile(doc, FINAL);
    await waitForStatus(win.page, STATUS.saved);
    assert.equal(win.named("write_document").at(-1).args.content, FINAL);
    noPageErrors(win);
  });

  test("one letter typed into a real README changes one line of the file", SLOW, async (t) => {
    // Badges, reference definitions, "*" bullets, task boxes, comments: every one would come out different if re-written.
    const README = await readFile(path.join(import.meta.dirname, "../page/node_modules/micromark/readme.md"), "utf8");
    const work = await folderWith(t, "editing", { "readme.md": README });
    const doc = path.join(work, "readme.md");
    const host = await start(t, { args: [doc], cwd: work });
    const win = await openDocumentWindow(browser, host, "readme.md");
    t.after(win.close);

    await typeAtEndOf(win, "Markdown parser.", "s");
    const expected = README.replace("\nMarkdown parser.\n", "\nMarkdown parser.s\n");
    assert.notEqual(expected, README);
    await waitForFile(doc, expected);
    await waitForStatus(win.page, STATUS.saved);
    // What a user keeping notes in git sees: one hunk, one line.
    const original = path.join(work, "original.md");
    await writeFile(original, README);
    const diff = await runDiff(original, doc);
    assert.equal(diff.match(/^@@/gm)?.length, 1, diff);
    assert.deepEqual(diff.split("\n").filter((l) => /^[-+](?![-+])/.test(l)), ["-Markdown parser.", "+Markdown parser.s"]);
    assert.equal(shown(await win.ui(), "banner").length, 0, "no banner");
    noPageErrors(win);
  });

  test("an image dropped into a document is stored in assets beside it, shown, and linked in the text", SLOW, async (t) => {
    // A real 1x1 PNG.
    const RED_PNG = Buffer.from(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==",
      "base64",
    );
    const work = await folderWith(t, "editing", { "doc.md": "# Pictures\n\nbefore the picture\n" });
    await mkdir(path.join(work, "elsewhere"));
    await writeFile(path.join(work, "elsewhere", "red.png"), RED_PNG);
    const doc = path.join(work, "doc.md");
    const host = await start(t, { args: [doc], cwd: work });
    const win = await openDocumentWindow(browser, host, "doc.md");
    t.after(win.close);
    await typeAtEndOf(win, "before the picture", "");

    const from = win.calls.length;
    await drop(host, "doc-0", [path.join(work, "elsewhere", "red.png")]);
    const stored = await win.answered("save_image", from);
    assert.deepEqual([stored.reply.status, stored.reply.body], [200, "assets/red.png"]);
    assert.deepEqual(await readFile(path.join(work, "assets", "red.png")), RED_PNG);

    // Shown through the shell's asset route once the shell allowed it.
    const img = win.editor.locator("img").first();
    await img.waitFor({ timeout: WAIT });
    await win.page.waitForFunction(
      () => {
        const el = document.querySelector("#editor .ProseMirror img");
        // The dropped bytes show at once; the asset route's copy follows once the shell has stored them.
        return el instanceof HTMLImageElement && el.src.includes("/asset/") && el.complete && el.naturalWidth === 1;
      },
      null,
      { timeout: WAIT },
    );
    assert.match(await img.getAttribute("src"), /\/asset\//);
    await win.answered("allow_image", from);

    // Autosaved with the link relative to the document.
    const deadline = Date.now() + WAIT;
    let text = "";
    while (!/!\[[^\]\n]*\]\(assets\/red\.png(?: "[^"]*")?\)/.test((text = await readFile(doc, "utf8")))) {
      if (Date.now() > deadline) assert.fail(`doc.md never linked the image: ${JSON.stringify(text)}`);
      await sleep(50);
    }
    assert.match(text, /^# Pictures\n\nbefore the picture/);
    noPageErrors(win);
  });

  test("a picture pasted under a blob: address of the page is stored in assets and linked, never as the blob", SLOW, async (t) => {
    const RED_PNG = Buffer.from(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==",
      "base64",
    );
    const work = await folderWith(t, "editing", { "doc.md": "before the picture\n" });
    const doc = path.join(work, "doc.md");
    const host = await start(t, { args: [doc], cwd: work });
    const win = await openDocumentWindow(browser, host, "doc.md");
    t.after(win.close);
    await typeAtEndOf(win, "before the picture", "");

    // How the desktop engine hands over a clipboard image: HTML with an <img> whose blob: address the page owns.
    const from = win.calls.length;
    await win.page.evaluate((bytes) => {
      const src = URL.createObjectURL(new Blob([new Uint8Array(bytes)], { type: "image/png" }));
      const clipboardData = new DataTransfer();
      clipboardData.setData("text/html", `<img src="${src}">`);
      const event = new ClipboardEvent("paste", { clipboardData, bubbles: true, cancelable: true });
      document.querySelector("#editor .ProseMirror").dispatchEvent(event);
    }, [...RED_PNG]);
    const stored = await win.answered("save_image", from);
    assert.equal(stored.reply.status, 200);
    const link = stored.reply.body;
    assert.match(link, /^assets\/图片-\d+\.png$/);
    assert.deepEqual(await readFile(path.join(work, link)), RED_PNG);
    await waitForFile(doc, `before the picture![](${link})\n`);
    noPageErrors(win);
  });

  test("opening documents and touching nothing never writes them", SLOW, async (t) => {
    // Each would come out different if saved: "*" bullets, an unpadded table,
    // a "***" rule; and each ends in a block the editor kit puts an empty
    // paragraph after.
    const files = {
      "list.md": "# Shopping\n\nSome words to select here.\n\n* milk\n* bread\n",
      "table.md":
        "---\ntitle: Front matter\ntags: [a, b]\n---\n\n# Table\n\nA paragraph above it.\n\n|a|b|\n|---|---|\n|1|2|\n\n```js\nconst x = 1;\n```\n",
      "quote.md": "Intro paragraph with *emphasis*.\n\n> a quoted line\n\n***\n",
    };
    const work = await folderWith(t, "editing", files);
    const at = (name) => path.join(work, name);
    const before = {};
    for (const name of Object.keys(files)) before[name] = await fileState(at(name));
    const host = await start(t, { args: [at("list.md")], cwd: work });
    const win = await openDocumentWindow(browser, host, "list.md");
    t.after(win.close);

    const touch = async (paragraph) => {
      const p = win.editor.locator("p", { hasText: paragraph }).first();
      await p.click();
      await p.dblclick();
      await win.page.keyboard.press("Shift+ArrowRight");
      await win.page.keyboard.press("ArrowDown");
      await win.page.keyboard.press("End");
      await win.editor.locator(":scope > *").last().click();
      await win.page.keyboard.press("Control+a");
      await win.page.keyboard.press("ArrowUp");
    };
    await touch("Some words");
    // The others open in tabs of their own; coming back is a tab switch.
    await drop(host, "doc-0", [at("table.md")]);
    await win.page.locator("#doc-name", { hasText: "table.md" }).waitFor({ state: "attached", timeout: WAIT });
    await win.editor.locator("p", { hasText: "A paragraph above it." }).waitFor({ timeout: WAIT });
    await touch("A paragraph above it.");
    await drop(host, "doc-0", [at("quote.md")]);
    await win.page.locator("#doc-name", { hasText: "quote.md" }).waitFor({ state: "attached", timeout: WAIT });
    await win.editor.locator("p", { hasText: "Intro paragraph" }).waitFor({ timeout: WAIT });
    await touch("Intro paragraph");
    await drop(host, "doc-0", [at("list.md")]);
    await win.page.locator("#doc-name", { hasText: "list.md" }).waitFor({ state: "attached", timeout: WAIT });
    await win.editor.locator("p", { hasText: "Some words" }).waitFor({ timeout: WAIT });
    await touch("Some words");

    await sleep(3000);
    for (const name of Object.keys(files)) {
      assert.deepEqual(await fileState(at(name)), before[name], `${name} was written`);
    }
    const writes = win.calls.filter((c) => ["write_document", "draft_write", "history_save"].includes(c.command));
    assert.deepEqual(writes, [], "nothing is saved");
    assert.deepEqual(
      shown(await win.ui(), "status").filter((s) => s !== STATUS.saved),
      [],
      "the status only ever said saved",
    );
    noPageErrors(win);
  });

  test("an untitled document autosaves as a draft and its window reopens after quitting", SLOW, async (t) => {
    const work = await folderWith(t, "editing");
    const env = { HOME: path.join(work, "home"), XDG_DATA_HOME: path.join(work, "data") };
    await mkdir(env.HOME);
    await mkdir(env.XDG_DATA_HOME);
    const drafts = path.join(env.XDG_DATA_HOME, "local.tolva", "drafts");
    const DRAFT = "# Draft title\n\nDraft body 草稿\n";

    const first = await start(t, { env, cwd: work });
    const win = await openWindow(browser, first);
    t.after(win.close);
    await win.page.getByText("没有打开的文档").waitFor({ timeout: WAIT });
    assert.equal(await win.page.locator("#doc-name").textContent(), "未命名");
    await win.editor.focus(); // the empty-state card covers it; the page gave it the focus
    await win.page.keyboard.type("# Draft title");
    await win.page.keyboard.press("Enter");
    await win.page.keyboard.type("Draft body 草稿");
    await waitForStatus(win.page, STATUS.draft);
    const names = await readdir(drafts);
    assert.equal(names.length, 1, JSON.stringify(names));
    assert.equal(await readFile(path.join(drafts, names[0]), "utf8"), DRAFT);
    assert.equal(win.named("write_document").length, 0);

    assert.equal(await post(first, "/test/quit"), null);
    assert.deepEqual(await first.exited, { code: 0, signal: null });
    noPageErrors(win);

    const second = await start(t, { env, cwd: work });
    assert.equal((await second.windows()).length, 1);
    const again = await openWindow(browser, second);
    t.after(again.close);
    await again.editor.locator("h1", { hasText: "Draft title" }).waitFor({ timeout: WAIT });
    assert.deepEqual(await again.editor.locator("p").allTextContents(), ["Draft body 草稿"]);
    await waitForStatus(again.page, STATUS.draft);
    assert.ok(shown(await again.ui(), "toast").includes(TOAST.draftRestored));

    // It goes on writing to the same draft.
    await typeAtEndOf(again, "Draft body", " again");
    await waitForFile(path.join(drafts, names[0]), DRAFT.replace("草稿\n", "草稿 again\n"));
    assert.deepEqual(await readdir(drafts), names);
    noPageErrors(again);
  });

  describe("another program changes the file", () => {
    const ORIGINAL = "# Shared\n\nOur paragraph.\n";
    const THEIRS = "# Shared\n\nTheir paragraph, written elsewhere.\n";

    async function setUp(t) {
      const work = await folderWith(t, "editing", { "doc.md": ORIGINAL });
      const doc = path.join(work, "doc.md");
      const host = await start(t, { args: [doc], cwd: work });
      const win = await openDocumentWindow(browser, host, "doc.md");
      t.after(win.close);
      // Read and shown (the folder watched) before the other program acts: a slow opening would read its bytes instead.
      await win.editor.locator("p", { hasText: "Our paragraph." }).waitFor({ timeout: WAIT });
      return { doc, host, win };
    }

    /** Local edits, unsaved while the other program does `op`; answers the text they make. */
    async function editWhile(win, doc, op, text) {
      await typeAtEndOf(win, "Our paragraph.", " mine");
      const n = await typeWhile(win, runOtherProgram(op, { doc, text }));
      return `# Shared\n\nOur paragraph. mine${"x".repeat(n)}\n`;
    }

    /** Waits an autosave and more, then checks that nothing was written meanwhile. */
    async function nothingWrittenFor(win, doc, expected, ms) {
      const writes = win.named("write_document").length;
      await sleep(ms);
      assert.equal(await readOrNull(doc), expected, "the file was changed before the user chose");
      assert.equal(win.named("write_document").length, writes, "a write was sent before the user chose");
    }

    const conflictRows = [
      { choice: BUTTON.keepMine, file: (ours) => ours, editor: "Our paragraph. mine" },
      { choice: BUTTON.loadTheirs, file: () => THEIRS, editor: "Their paragraph, written elsewhere." },
    ];
    for (const row of conflictRows) {
      test(`with local edits: the conflict banner, their bytes kept until "${row.choice}"`, SLOW, async (t) => {
        const { doc, win } = await setUp(t);
        const ours = await editWhile(win, doc, "write-in-place", THEIRS);
        await waitForBanner(win.page, BANNER.changed);
        await waitForStatus(win.page, STATUS.conflict);
        assert.deepEqual(await bannerButtons(win.page), [BUTTON.loadTheirs, BUTTON.keepMine]);
        assert.equal(await readOrNull(doc), THEIRS);
        // Typing on is no answer: still nothing is written.
        await win.page.keyboard.type("y");
        const oursNow = ours.replace(/\n$/, "y\n");
        await nothingWrittenFor(win, doc, THEIRS, AUTOSAVE_MS + 1500);

        await win.page.locator("#banner button", { hasText: row.choice }).click();
        await waitForFile(doc, row.file(oursNow));
        await waitForStatus(win.page, STATUS.saved);
        await win.page.locator("#banner").waitFor({ state: "hidden", timeout: WAIT });
        assert.ok((await win.editor.locator("p").first().textContent()).startsWith(row.editor));

        // Whatever was chosen is the baseline now: the next edit saves plainly.
        const base = row.file(oursNow);
        const line = base.split("\n")[2];
        await typeAtEndOf(win, line, " next");
        await waitForFile(doc, base.replace(`${line}\n`, `${line} next\n`));
        const last = win.named("write_document").length - 1;
        assert.deepEqual((await win.answered("write_document", last)).reply.body, { status: "saved" });
        noPageErrors(win);
      });
    }

    test("deleted with local edits: the missing banner, nothing recreated until the user saves in place", SLOW, async (t) => {
      const { doc, win } = await setUp(t);
      const ours = await editWhile(win, doc, "delete");
      await waitForBanner(win.page, BANNER.missing);
      await waitForStatus(win.page, STATUS.conflict);
      await nothingWrittenFor(win, doc, null, AUTOSAVE_MS + 1500);
      await win.page.locator("#banner button", { hasText: BUTTON.saveInPlace }).click();
      await waitForFile(doc, ours);
      await waitForStatus(win.page, STATUS.saved);
      noPageErrors(win);
    });

    // The folder watcher tells the window; with nothing typed there is nothing to lose.
    for (const op of ["write-in-place", "replace"]) {
      test(`${op} with no local edits: the document reloads quietly with a toast`, SLOW, async (t) => {
        const { doc, win } = await setUp(t);
        const since = Date.now();
        await runOtherProgram(op, { doc, text: THEIRS });
        await win.editor.locator("p", { hasText: "Their paragraph" }).waitFor({ timeout: WAIT });
        await waitForStatus(win.page, STATUS.saved);
        // The toast follows the reload's status by a moment: a slow machine reads the log in between.
        await waitFor("the reload's toast", async () => {
          const ui = await win.ui();
          return shown(ui, "toast", since).includes(TOAST.reloaded) || ui;
        });
        assert.deepEqual(shown(await win.ui(), "banner", since), []);
        await nothingWrittenFor(win, doc, THEIRS, 3000);
        // Typing now builds on their text, without a conflict.
        await typeAtEndOf(win, "Their paragraph", " Then ours.");
        await waitForFile(doc, THEIRS.replace("elsewhere.\n", "elsewhere. Then ours.\n"));
        const last = win.named("write_document").length - 1;
        assert.deepEqual((await win.answered("write_document", last)).reply.body, { status: "saved" });
        noPageErrors(win);
      });
    }

    test("a quiet reload keeps the place: no frame shows the top of the text or an empty pane", SLOW, async (t) => {
      const sections = Array.from({ length: 40 }, (_, i) => `## Section ${i + 1}\n\n${`Words of section ${i + 1}. `.repeat(30)}\n`);
      const text = `# Long\n\n${sections.join("\n")}`;
      const work = await folderWith(t, "editing", { "doc.md": text });
      const doc = path.join(work, "doc.md");
      const host = await start(t, { args: [doc], cwd: work });
      const win = await openDocumentWindow(browser, host, "doc.md");
      t.after(win.close);
      await win.editor.locator("h2", { hasText: "Section 40" }).waitFor({ state: "attached", timeout: WAIT });
      await win.page.evaluate(() => {
        document.getElementById("rich-pane").scrollTop = 4000;
      });
      await sleep(500);
      // Every frame from here on: what the pane shows at its top (a still copy counts as what shows).
      await win.page.evaluate(() => {
        const seen = (window.__frames = []);
        const pane = document.getElementById("rich-pane");
        const topHeading = (root, scroller) => {
          const top = scroller.getBoundingClientRect().top;
          const below = [...root.querySelectorAll("h1, h2")].find((h) => h.getBoundingClientRect().bottom > top);
          return below?.textContent ?? "(nothing)";
        };
        const frame = () => {
          const still = document.querySelector(".pane-still");
          seen.push(still ? `still ${topHeading(still, still)}` : topHeading(pane, pane));
          if (seen.length < 600) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      });
      // The first frame may not have run yet when the page is asked again.
      await win.page.waitForFunction(() => window.__frames.length > 0, null, { timeout: WAIT });
      const before = await win.page.evaluate(() => window.__frames.at(-1));
      assert.match(before, /Section \d+/);
      const since = Date.now();
      await runOtherProgram("write-in-place", { doc, text: text.replace("Words of section 40.", "Their words of section 40.") });
      await win.editor.getByText("Their words of section 40.", { exact: false }).first().waitFor({ state: "attached", timeout: WAIT });
      await sleep(800);
      await waitFor("the reload's toast", async () => {
        const ui = await win.ui();
        return shown(ui, "toast", since).includes(TOAST.reloaded) || ui;
      });
      const frames = await win.page.evaluate(() => window.__frames);
      const place = before.replace(/^still /, "");
      const off = [...new Set(frames.map((f) => f.replace(/^still /, "")).filter((f) => f !== place))];
      assert.deepEqual(off, [], `frames left ${place}: ${JSON.stringify(frames)}`);
      noPageErrors(win);
    });

    /**
     * doc.md open, then other.md in a second tab; `change` acts on doc.md while
     * its tab is in the background, and the user goes back to it once the
     * window has heard of the change.
     */
    async function changeInBackground(t, change, files = {}) {
      const work = await folderWith(t, "editing", { "doc.md": ORIGINAL, "other.md": "# Other\n\nother text\n", ...files });
      const doc = path.join(work, "doc.md");
      const host = await start(t, { args: [doc], cwd: work });
      const win = await openDocumentWindow(browser, host, "doc.md");
      t.after(win.close);
      const events = await openEventStream(host, "doc-0");
      t.after(() => events.close());
      await drop(host, "doc-0", [path.join(work, "other.md")]);
      await win.page.locator("#doc-name", { hasText: "other.md" }).waitFor({ state: "attached", timeout: WAIT });

      await change({ work, doc });
      for (;;) {
        const notice = await events.next("fs-changed", WAIT);
        if (notice.changedPaths?.includes(doc)) break;
      }
      await drop(host, "doc-0", [doc]);
      return { work, doc, win };
    }

    test("changed while its tab is in the background: read afresh on return, no conflict", SLOW, async (t) => {
      const { doc, win } = await changeInBackground(t, ({ doc }) => runOtherProgram("write-in-place", { doc, text: THEIRS }));
      await win.editor.locator("p", { hasText: "Their paragraph" }).waitFor({ timeout: WAIT });
      assert.equal(await win.page.locator("#banner").isVisible(), false);
      await typeAtEndOf(win, "Their paragraph", " Then ours.");
      await waitForFile(doc, THEIRS.replace("elsewhere.\n", "elsewhere. Then ours.\n"));
      const last = win.named("write_document").length - 1;
      assert.deepEqual((await win.answered("write_document", last)).reply.body, { status: "saved" });
      noPageErrors(win);
    });

    test("swapped for a link while its tab is in the background: the link banner on return, its target never read or written", SLOW, async (t) => {
      // The link leads to a file in the window's own folder, which a plain open may read.
      const PRIVATE = "# Elsewhere\n\nPRIVATE words of another file.\n";
      const { work, doc, win } = await changeInBackground(
        t,
        async ({ work, doc }) => {
          await symlink(path.join(work, "elsewhere.md"), `${doc}.link`);
          await rename(`${doc}.link`, doc);
        },
        { "elsewhere.md": PRIVATE },
      );
      const target = path.join(work, "elsewhere.md");
      await waitForBanner(win.page, BANNER.redirected);
      assert.equal(await win.page.getByText("PRIVATE words").count(), 0);
      await win.editor.locator("p", { hasText: "Our paragraph." }).waitFor({ timeout: WAIT });
      await typeAtEndOf(win, "Our paragraph.", " mine");
      await nothingWrittenFor(win, target, PRIVATE, AUTOSAVE_MS + 1500);
      noPageErrors(win);
    });

    test("deleted with no local edits: the missing banner", SLOW, async (t) => {
      const { doc, win } = await setUp(t);
      await runOtherProgram("delete", { doc });
      await waitForBanner(win.page, BANNER.missing);
      await nothingWrittenFor(win, doc, null, 2000);
      noPageErrors(win);
    });

    test("swapped for a link by another program: the link banner, its target never shown", SLOW, async (t) => {
      const { doc, win } = await setUp(t);
      const target = path.join(path.dirname(doc), "elsewhere.md");
      await writeFile(target, "# Elsewhere\n\nPRIVATE words of another file.\n");
      await symlink(target, `${doc}.link`);
      await rename(`${doc}.link`, doc);
      await waitForBanner(win.page, BANNER.redirected);
      assert.equal(await win.page.getByText("PRIVATE words").count(), 0);
      await nothingWrittenFor(win, target, "# Elsewhere\n\nPRIVATE words of another file.\n", 1500);
      noPageErrors(win);
    });
    test("swapped for a link between the check and the reload: the reload is refused with the link banner", SLOW, async (t) => {
      const { doc, win } = await setUp(t);
      const target = path.join(path.dirname(doc), "elsewhere.md");
      const PRIVATE = "# Elsewhere\n\nPRIVATE words of another file.\n";
      await writeFile(target, PRIVATE);
      // The link lands while the page's reload is on its way: after check_document said "changed".
      let swapped = false;
      await win.page.route("**/ipc/read_document", async (route) => {
        if (!swapped) {
          swapped = true;
          await symlink(target, `${doc}.link`);
          await rename(`${doc}.link`, doc);
        }
        await route.continue();
      });
      await runOtherProgram("write-in-place", { doc, text: THEIRS });
      await waitForBanner(win.page, BANNER.redirected);
      assert.ok(swapped, "the reload never came");
      assert.deepEqual(win.named("read_document").at(-1).args.reload, true);
      assert.equal(await win.page.getByText("PRIVATE words").count(), 0);
      await win.editor.locator("p", { hasText: "Our paragraph." }).waitFor({ timeout: WAIT });
      await typeAtEndOf(win, "Our paragraph.", " mine");
      await nothingWrittenFor(win, target, PRIVATE, 2000);
      noPageErrors(win);
    });
  });

  describe("the large-deletion guard", () => {
    const paragraphs = Array.from({ length: 24 }, (_, i) => `Paragraph ${i + 1} has some words that matter, 第${i + 1}段。`);
    const LONG = `# A long document\n\n${paragraphs.join("\n\n")}\n`;

    /** Select all, delete, and the guard's banner; answers when the page showed it. */
    async function deleteAll(win, before) {
      await win.editor.locator("p").first().click();
      await win.page.keyboard.press("Control+a");
      await win.page.keyboard.press("Backspace");
      await waitForStatus(win.page, STATUS.saving);
      const message = await waitForBanner(win.page, BANNER.guard);
      const removed = Number(BANNER.guard.exec(message)[1].replaceAll(",", ""));
      assert.ok(removed >= before.length - 2 && removed <= before.length, `the banner counts ${removed} of ${before.length}`);
      assert.deepEqual(await bannerButtons(win.page), [BUTTON.undo, BUTTON.saveNow]);
      // By the page's own log, on the same clock as this process.
      return (await win.ui()).find((e) => e.kind === "banner" && BANNER.guard.test(e.text)).at;
    }

    async function deleteEverything(t, files = {}) {
      const work = await folderWith(t, "editing", { "long.md": LONG, ...files });
      const doc = path.join(work, "long.md");
      const host = await start(t, { args: [doc], cwd: work });
      const win = await openDocumentWindow(browser, host, "long.md");
      t.after(win.close);
      const armedAt = await deleteAll(win, LONG);
      assert.equal(await readFile(doc, "utf8"), LONG, "the deletion was written at once");
      assert.equal(win.named("write_document").length, 0);
      return { work, doc, host, win, armedAt };
    }

    test("undone: the file never loses its text", SLOW, async (t) => {
      const { doc, win, armedAt } = await deleteEverything(t);
      await win.page.locator("#banner button", { hasText: BUTTON.undo }).click();
      await win.editor.locator("p", { hasText: "Paragraph 24" }).waitFor({ timeout: WAIT });
      await win.page.locator("#banner").waitFor({ state: "hidden", timeout: WAIT });
      // Past the guard's deadline and an autosave more.
      await sleep(Math.max(0, armedAt + GUARD_MS + AUTOSAVE_MS + 1000 - Date.now()));
      assert.equal(await readFile(doc, "utf8"), LONG);
      for (const call of win.named("write_document")) assert.equal(call.args.content, LONG, "a write lost text");
      noPageErrors(win);
    });

    test("saved at once on the user's word, after a history snapshot", SLOW, async (t) => {
      const { doc, win } = await deleteEverything(t);
      await win.page.locator("#banner button", { hasText: BUTTON.saveNow }).click();
      await waitForFile(doc, "");
      await waitForStatus(win.page, STATUS.saved);
      assert.deepEqual(win.named("history_save").map((c) => c.args.content), [LONG]);
      noPageErrors(win);
    });

    test("unanswered: held for the guard's time, then written as the banner says", SLOW, async (t) => {
      const { doc, win, armedAt } = await deleteEverything(t);
      const written = await waitForFile(doc, "");
      const write = win.named("write_document").find((c) => c.args.content === "");
      assert.ok(write.at - armedAt >= GUARD_MS - 200, `written ${write.at - armedAt} ms after the banner`);
      t.diagnostic(`written ${written - armedAt} ms after the banner`);
      noPageErrors(win);
    });

    test("left for another tab, it waits for the user's answer however long that takes", SLOW, async (t) => {
      const { work, doc, host, win, armedAt } = await deleteEverything(t, { "other.md": "# Other\n\nother text\n" });
      await drop(host, "doc-0", [path.join(work, "other.md")]);
      await win.page.locator("#doc-name", { hasText: "other.md" }).waitFor({ state: "attached", timeout: WAIT });
      // Away past the guard's deadline, then back.
      await sleep(Math.max(0, armedAt + GUARD_MS + AUTOSAVE_MS - Date.now()));
      await drop(host, "doc-0", [doc]);
      await win.page.locator("#doc-name", { hasText: "long.md" }).waitFor({ state: "attached", timeout: WAIT });
      await waitForBanner(win.page, BANNER.paused);
      assert.deepEqual(await bannerButtons(win.page), [BUTTON.saveNow]);
      await sleep(GUARD_MS + AUTOSAVE_MS);
      assert.equal(await readFile(doc, "utf8"), LONG, "the deletion was written without an answer");
      assert.deepEqual(win.named("write_document"), []);

      await win.page.locator("#banner button", { hasText: BUTTON.saveNow }).click();
      await waitForFile(doc, "");
      noPageErrors(win);
    });

    test("a README emptied with its link popover open: saved empty, and the popover goes", SLOW, async (t) => {
      // unified's README ends in definitions of the references its text uses, which the editor never shows.
      const readme = await readFile(new URL("../page/node_modules/unified/readme.md", import.meta.url), "utf8");
      assert.match(readme, /^\[logo\]: /m);
      const work = await folderWith(t, "editing", { "README.md": readme });
      const doc = path.join(work, "README.md");
      const host = await start(t, { args: [doc], cwd: work });
      const win = await openDocumentWindow(browser, host, "README.md");
      t.after(win.close);
      const link = win.editor.locator("p a[href]").first();
      await link.waitFor({ timeout: WAIT });
      await link.click();
      await link.hover({ position: { x: 2, y: 2 } });
      const popover = win.page.locator(".milkdown-link-preview[data-show='true']");
      await popover.waitFor({ timeout: WAIT });
      await win.page.keyboard.press("Control+a");
      await win.page.keyboard.press("Delete");
      await waitForBanner(win.page, BANNER.guard);
      await win.page.locator("#banner button", { hasText: BUTTON.saveNow }).click();
      await waitForFile(doc, "");
      await waitForStatus(win.page, STATUS.saved);
      assert.equal(await popover.count(), 0, "the link popover still floats over the emptied page");
      noPageErrors(win);
    });

    test("a draft restored at start-up is guarded like a document", SLOW, async (t) => {
      const work = await folderWith(t, "editing");
      const env = { HOME: path.join(work, "home"), XDG_DATA_HOME: path.join(work, "data") };
      await mkdir(env.HOME);
      await mkdir(env.XDG_DATA_HOME);
      // A first run leaves the long text as a draft and is killed.
      const first = await start(t, { env, cwd: work });
      assert.equal((await first.ipc("window_init")).status, 200);
      const id = (await first.ipc("draft_write", { content: LONG })).body;
      first.process.kill("SIGKILL");
      await first.exited;
      const draft = path.join(env.XDG_DATA_HOME, "local.tolva", "drafts", `${id}.md`);
      assert.equal(await readFile(draft, "utf8"), LONG);

      const host = await start(t, { env, cwd: work });
      const win = await openWindow(browser, host);
      t.after(win.close);
      await win.editor.locator("p", { hasText: "Paragraph 24" }).waitFor({ timeout: WAIT });
      await deleteAll(win, LONG);
      assert.equal(await readFile(draft, "utf8"), LONG, "the restored draft lost its text at once");
      assert.deepEqual(win.named("draft_write"), []);
      await win.page.locator("#banner button", { hasText: BUTTON.undo }).click();
      await win.editor.locator("p", { hasText: "Paragraph 24" }).waitFor({ timeout: WAIT });
      await sleep(GUARD_MS + AUTOSAVE_MS);
      assert.equal(await readFile(draft, "utf8"), LONG);
      noPageErrors(win);
    });
  });

  test("two tabs: switching while a save is pending never writes one tab's text into the other file", SLOW, async (t) => {
    const A = "# Alpha\n\nalpha line\n";
    const B = "# Beta\n\nbeta line\n";
    const work = await folderWith(t, "editing", { "a.md": A, "b.md": B });
    const a = path.join(work, "a.md");
    const b = path.join(work, "b.md");
    const host = await start(t, { args: [a], cwd: work });
    const win = await openDocumentWindow(browser, host, "a.md");
    t.after(win.close);

    const tabs = {
      a: { file: a, name: "a.md", line: "alpha line", typed: [] },
      b: { file: b, name: "b.md", line: "beta line", typed: [] },
    };
    const expected = (tab) => `# ${tab === tabs.a ? "Alpha" : "Beta"}\n\n${tab.line}${tab.typed.join("")}\n`;
    const foreign = (text, other) => other.typed.some((m) => text.includes(m.trim())) || text.includes(other.line);
    const goTo = async (tab) => {
      await drop(host, "doc-0", [tab.file]);
      await win.page.locator("#doc-name", { hasText: tab.name }).waitFor({ state: "attached", timeout: WAIT });
      await win.editor.locator("p", { hasText: tab.line }).waitFor({ timeout: WAIT });
    };

    // Delays around the autosave's, so the switch lands before, during and after a save.
    const delays = [0, 150, 600, 950, 1000, 1050, 1150, 1400, 0, 1000];
    let here = tabs.a;
    let savedOnTheWay = 0;
    for (const [i, delay] of delays.entries()) {
      const other = here === tabs.a ? tabs.b : tabs.a;
      const marker = ` ${here === tabs.a ? "a" : "b"}${i}`;
      await typeAtEndOf(win, here.line, marker);
      here.typed.push(marker);
      await sleep(delay);
      const switching = Date.now();
      await goTo(other);
      savedOnTheWay += win.named("write_document").filter((c) => c.at >= switching).length;
      for (const tab of [tabs.a, tabs.b]) {
        const text = (await readOrNull(tab.file)) ?? "";
        const them = tab === tabs.a ? tabs.b : tabs.a;
        assert.ok(!foreign(text, them), `round ${i}: ${tab.name} holds the other tab's text: ${JSON.stringify(text)}`);
      }
      // The tab left behind was saved before the other one was shown.
      assert.equal(await readOrNull(here.file), expected(here), `round ${i}: ${here.name} after the switch`);
      here = other;
    }
    t.diagnostic(`${savedOnTheWay} of ${delays.length} switches saved the tab they left on the way`);
    await waitForFile(a, expected(tabs.a));
    await waitForFile(b, expected(tabs.b));
    await waitForStatus(win.page, STATUS.saved);
    assert.equal(await win.editor.locator("p").first().textContent(), `${here.line}${here.typed.join("")}`);
    // Every write the page sent was one of that tab's own texts.
    for (const call of win.named("write_document")) {
      assert.ok(!call.args.content.includes("alpha") || !call.args.content.includes("beta"), JSON.stringify(call.args));
      assert.deepEqual(call.reply?.body, { status: "saved" }, JSON.stringify(call));
    }
    noPageErrors(win);
  });

  describe("closing a window with unsaved work", () => {
    /** A close request as the title bar sends it; answers whether the window went at once. */
    const requestClose = async (host, label = "doc-0") => (await post(host, `/test/close?window=${label}`)).closed;
    const answerDialogs = (host, answers) => post(host, "/test/dialog", answers);

    test("typed but not yet saved: the close saves first, asks nothing and goes", SLOW, async (t) => {
      const work = await folderWith(t, "editing", { "doc.md": "# Doc\n\nbody\n" });
      const doc = path.join(work, "doc.md");
      const host = await start(t, { args: [doc], cwd: work });
      const win = await openDocumentWindow(browser, host, "doc.md");
      t.after(win.close);
      await typeAtEndOf(win, "body", " and the last words");
      assert.equal(await requestClose(host), false, "the close guard did not hold the window");
      assert.deepEqual(await host.exited, { code: 0, signal: null });
      assert.equal(await readFile(doc, "utf8"), "# Doc\n\nbody and the last words\n");
      assert.deepEqual(win.calls.filter((c) => c.command.startsWith("confirm")), []);
      noPageErrors(win);
    });

    // Each case: how the window gets its unsaved work, the question it must
    // ask, the answer that keeps it open and the one that lets it go.
    const rows = [
      {
        name: "an untitled draft",
        files: {},
        async prepare({ win }) {
          await win.editor.focus(); // the empty-state card covers it; the page gave it the focus
          await win.page.keyboard.type("unsaved draft words");
          await waitForStatus(win.page, STATUS.draft);
        },
        question: "confirm_close_draft",
        stay: ["取消", "cancel"],
        go: ["不保存", "discard"],
        async kept({ drafts }) {
          const names = await readdir(drafts);
          assert.equal(names.length, 1);
          assert.equal(await readFile(path.join(drafts, names[0]), "utf8"), "unsaved draft words\n");
        },
        async gone({ drafts }) {
          assert.deepEqual(await readdir(drafts), [], "the discarded draft is still there");
        },
      },
      {
        name: "a large deletion held back",
        files: { "doc.md": `# Long\n\n${"Words worth keeping. ".repeat(40).trim()}\n` },
        async prepare({ win }) {
          await win.editor.locator("p").first().click();
          await win.page.keyboard.press("Control+a");
          await win.page.keyboard.press("Backspace");
          await waitForBanner(win.page, BANNER.guard);
        },
        question: "confirm",
        stay: [false, false],
        go: [true, true],
        async kept({ doc, files }) {
          assert.equal(await readFile(doc, "utf8"), files["doc.md"]);
        },
        async gone({ doc }) {
          assert.equal(await readFile(doc, "utf8"), "");
        },
      },
      {
        name: "a conflict with another program",
        files: { "doc.md": "# Doc\n\nours\n" },
        async prepare({ win, doc }) {
          await typeAtEndOf(win, "ours", " edited");
          await typeWhile(win, runOtherProgram("write-in-place", { doc, text: "theirs\n" }));
          await waitForBanner(win.page, BANNER.changed);
        },
        question: "confirm",
        stay: [false, false],
        go: [true, true],
        async kept({ doc }) {
          assert.equal(await readFile(doc, "utf8"), "theirs\n");
        },
        async gone({ doc }) {
          assert.equal(await readFile(doc, "utf8"), "theirs\n");
        },
      },
    ];
    for (const row of rows) {
      test(`${row.name}: the window stays until the question is answered`, SLOW, async (t) => {
        const work = await folderWith(t, "editing", row.files);
        const env = { HOME: path.join(work, "home"), XDG_DATA_HOME: path.join(work, "data") };
        await mkdir(env.HOME);
        await mkdir(env.XDG_DATA_HOME);
        const drafts = path.join(env.XDG_DATA_HOME, "local.tolva", "drafts");
        const doc = row.files["doc.md"] ? path.join(work, "doc.md") : null;
        const host = await start(t, { args: doc ? [doc] : [], cwd: work, env });
        const win = doc ? await openDocumentWindow(browser, host, "doc.md") : await openWindow(browser, host);
        t.after(win.close);
        if (!doc) await win.editor.waitFor({ timeout: WAIT });
        const ctx = { win, doc, drafts, files: row.files };
        await row.prepare(ctx);

        let from = win.calls.length;
        await answerDialogs(host, [row.stay[0]]);
        assert.equal(await requestClose(host), false, "the close guard did not hold the window");
        const refused = (await win.answered(row.question, from)).reply;
        assert.deepEqual([refused.status, refused.body], [200, row.stay[1]], `${row.question} answered`);
        await win.answered("cancel_quit", from);
        assert.deepEqual((await host.windows()).map((w) => w.label), ["doc-0"]);
        assert.equal(win.named("close_window").length, 0);
        await row.kept(ctx);

        from = win.calls.length;
        await answerDialogs(host, [row.go[0]]);
        assert.equal(await requestClose(host), false);
        const agreed = (await win.answered(row.question, from)).reply;
        assert.deepEqual([agreed.status, agreed.body], [200, row.go[1]], `${row.question} answered`);
        assert.deepEqual(await host.exited, { code: 0, signal: null });
        await row.gone(ctx);
        noPageErrors(win);
      });
    }

    test("an untitled draft saved from the close question: the file holds it, the draft is gone, the window goes", SLOW, async (t) => {
      const work = await folderWith(t, "editing", {});
      const env = { HOME: path.join(work, "home"), XDG_DATA_HOME: path.join(work, "data") };
      await mkdir(env.HOME);
      await mkdir(env.XDG_DATA_HOME);
      const drafts = path.join(env.XDG_DATA_HOME, "local.tolva", "drafts");
      const target = path.join(work, "kept", "saved draft.md");
      await mkdir(path.dirname(target));
      const host = await start(t, { cwd: work, env });
      const win = await openWindow(browser, host);
      t.after(win.close);
      await win.editor.waitFor({ timeout: WAIT });
      await win.editor.focus();
      await win.page.keyboard.type("words worth a file");
      await waitForStatus(win.page, STATUS.draft);
      assert.equal((await readdir(drafts)).length, 1);

      // Cancelling the save dialog keeps the window and the draft.
      let from = win.calls.length;
      await answerDialogs(host, ["保存…", null]);
      assert.equal(await requestClose(host), false);
      assert.equal((await win.answered("save_as", from)).reply.body, null);
      await win.answered("cancel_quit", from);
      assert.deepEqual((await host.windows()).map((w) => w.label), ["doc-0"]);
      assert.equal((await readdir(drafts)).length, 1);

      from = win.calls.length;
      await answerDialogs(host, ["保存…", target]);
      assert.equal(await requestClose(host), false);
      const saved = (await win.answered("save_as", from)).reply;
      assert.equal(saved.status, 200, JSON.stringify(saved.body));
      assert.deepEqual([saved.body.path, saved.body.rewritten], [target, false]);
      assert.deepEqual(await host.exited, { code: 0, signal: null });
      assert.equal(await readFile(target, "utf8"), "words worth a file\n");
      assert.deepEqual(await readdir(drafts), [], "the saved draft is still there");
      noPageErrors(win);
    });

    test("a tab in the background with a conflict is brought forward and asked about", SLOW, async (t) => {
      const work = await folderWith(t, "editing", { "doc.md": "# Doc\n\nours\n", "other.md": "# Other\n\nother text\n" });
      const doc = path.join(work, "doc.md");
      const other = path.join(work, "other.md");
      const host = await start(t, { args: [doc], cwd: work });
      const win = await openDocumentWindow(browser, host, "doc.md");
      t.after(win.close);
      await typeAtEndOf(win, "ours", " edited");
      await typeWhile(win, runOtherProgram("write-in-place", { doc, text: "theirs\n" }));
      await waitForBanner(win.page, BANNER.changed);
      await drop(host, "doc-0", [other]);
      await win.page.locator("#doc-name", { hasText: "other.md" }).waitFor({ state: "attached", timeout: WAIT });
      await typeAtEndOf(win, "other text", " typed");

      let from = win.calls.length;
      await answerDialogs(host, [false]);
      assert.equal(await requestClose(host), false);
      const refused = (await win.answered("confirm", from)).reply;
      assert.deepEqual([refused.status, refused.body], [200, false]);
      await win.answered("cancel_quit", from);
      // The active tab's typing was saved on the way; the conflicted one is in front, unsaved.
      assert.equal(await readFile(other, "utf8"), "# Other\n\nother text typed\n");
      assert.equal(await win.page.locator("#doc-name").textContent(), "doc.md");
      await waitForBanner(win.page, BANNER.changed);
      assert.equal(await readFile(doc, "utf8"), "theirs\n");
      assert.deepEqual((await host.windows()).map((w) => w.label), ["doc-0"]);

      from = win.calls.length;
      await answerDialogs(host, [true]);
      assert.equal(await requestClose(host), false);
      await win.answered("confirm", from);
      assert.deepEqual(await host.exited, { code: 0, signal: null });
      assert.equal(await readFile(doc, "utf8"), "theirs\n");
      noPageErrors(win);
    });

    test("quitting closes every window through its guard; a refusal keeps only that window", SLOW, async (t) => {
      const work = await folderWith(t, "editing", { "a.md": "# A\n\na text\n", "c.md": "# C\n\nc text\n" });
      const env = { HOME: path.join(work, "home"), XDG_DATA_HOME: path.join(work, "data") };
      await mkdir(env.HOME);
      await mkdir(env.XDG_DATA_HOME);
      const drafts = path.join(env.XDG_DATA_HOME, "local.tolva", "drafts");
      const a = path.join(work, "a.md");
      const c = path.join(work, "c.md");
      const host = await start(t, { args: [a], cwd: work, env });
      for (let i = 0; i < 2; i++) await post(host, "/test/second-instance", { cwd: work, args: ["notewisp"] });
      await waitForWindows(host, ["doc-0", "doc-1", "doc-2"]);

      const docWin = await openDocumentWindow(browser, host, "a.md", "doc-0");
      const draftWin = await openWindow(browser, host, "doc-1");
      const conflictWin = await openWindow(browser, host, "doc-2");
      for (const w of [docWin, draftWin, conflictWin]) t.after(w.close);
      await draftWin.editor.waitFor({ timeout: WAIT });
      await conflictWin.editor.waitFor({ timeout: WAIT });

      // doc-2 opens c.md and falls into a conflict.
      await drop(host, "doc-2", [c]);
      await conflictWin.page.locator("#doc-name", { hasText: "c.md" }).waitFor({ state: "attached", timeout: WAIT });
      await typeAtEndOf(conflictWin, "c text", " edited");
      await typeWhile(conflictWin, runOtherProgram("write-in-place", { doc: c, text: "their c\n" }));
      await waitForBanner(conflictWin.page, BANNER.changed);

      // doc-1 and doc-0 get typing that, normally, no autosave has taken when the quit comes.
      const guardFrom = draftWin.calls.length;
      await draftWin.editor.focus();
      await draftWin.page.keyboard.type("draft typed last");
      // The shell holds an untitled window only once the page has asked it to.
      await draftWin.answered("set_close_guard", guardFrom, (c) => c.args.guard === true);
      await typeAtEndOf(docWin, "a text", " typed last");

      const from = conflictWin.calls.length;
      await post(host, "/test/dialog", [false]);
      const quitAt = Date.now();
      assert.equal(await post(host, "/test/quit"), null);
      await waitForWindows(host, ["doc-2"]);
      await conflictWin.answered("confirm", from);
      await conflictWin.answered("cancel_quit", from);
      assert.equal(await readFile(a, "utf8"), "# A\n\na text typed last\n");
      const names = await readdir(drafts);
      assert.equal(names.length, 1, JSON.stringify(names));
      assert.equal(await readFile(path.join(drafts, names[0]), "utf8"), "draft typed last\n");
      assert.equal(await readFile(c, "utf8"), "their c\n");
      const early = [...docWin.named("write_document"), ...draftWin.named("draft_write")].filter((c) => c.at < quitAt);
      t.diagnostic(`${early.length} of the two windows' saves ran before the quit`);
      // The refusal ended the quit: nothing else closes the remaining window.
      assert.deepEqual((await host.windows()).map((w) => w.label), ["doc-2"]);

      await post(host, "/test/dialog", [true]);
      assert.equal(await post(host, "/test/quit"), null);
      assert.deepEqual(await host.exited, { code: 0, signal: null });
      assert.equal(await readFile(c, "utf8"), "their c\n");
      noPageErrors(docWin, draftWin, conflictWin);

      // The draft outlives the quit and comes back in a window of its own.
      const next = await start(t, { cwd: work, env });
      assert.equal((await next.windows()).length, 1);
      const reopened = await openWindow(browser, next);
      t.after(reopened.close);
      await reopened.editor.locator("p", { hasText: "draft typed last" }).waitFor({ timeout: WAIT });
    });
  });
});
