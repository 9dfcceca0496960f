// Export through the real page and shell: the drawer builds a standalone web
// page and a Word file from the open document, the save dialog's answer comes
// from the testhost's queue, and the files are then checked on their own —
// the web page in Chromium with the network off, the Word file through
// LibreOffice (when the export tools are installed, see `make test-e2e`).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, readdir, readFile, realpath, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import { colourBox, solidPng } from "./lib/pictures.mjs";
import { launchBrowser, startTesthost } from "./lib/testhost.mjs";
import { waitForToast as toastShows } from "./lib/toast.mjs";

const run = promisify(execFile);
const WAIT = 60_000;
const SLOW = { timeout: 240_000 };

// A block of one colour, large enough that a picture cut to one line shows.
const RED = [224, 48, 30];
const PNG = solidPng(240, 160, RED);

const DOCUMENT = `# 导出测试

正文里有行内公式 $x^2$ 和[链接](https://example.org)。

![本地图片](img.png)

$$
\\int_0^1 x\\,dx
$$

\`\`\`mermaid
graph TD
  A[开始] --> B[结束]
\`\`\`

\`\`\`js
const answer = 42;
\`\`\`

<!-- prettier-ignore -->
| 名称 | 数量 |
| --- | --- |
| 苹果 | 3 |

1. 第一
   1. 第二
      1. 第三
- [x] 已完成
- [ ] 未完成
`;

async function hasCommand(name) {
  try {
    await run("sh", ["-c", `command -v ${name}`]);
    return true;
  } catch {
    return false;
  }
}

describe("export from the drawer", SLOW, () => {
  let host, browser, page, work, doc;
  const errors = [];

  before(async () => {
    work = await realpath(await mkdtemp(path.join(tmpdir(), "nw-e2e-export-")));
    doc = path.join(work, "笔记.md");
    await writeFile(doc, DOCUMENT);
    await writeFile(path.join(work, "img.png"), PNG);
    host = await startTesthost({ args: [doc], cwd: work });
    browser = await launchBrowser();
    page = await (await browser.newContext()).newPage();
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(host.pageUrl());
    await page.locator("#editor .ProseMirror").getByText("导出测试").waitFor({ timeout: WAIT });
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await rm(work, { recursive: true, force: true });
  });

  const queue = async (answers) => {
    const res = await host.fetch("/test/dialog", { method: "POST", body: JSON.stringify(answers) });
    assert.equal(res.status, 200);
  };
  const asked = async () => (await (await host.fetch("/test/asked")).json()).saves;
  const toast = () => page.locator("#toast.show");
  const waitForToast = (text) => toastShows(page, text, WAIT);

  async function exportThrough(row) {
    await page.locator("#open-more").click();
    await page.locator(".popup-menu .item", { hasText: "导出…" }).click();
    const drawer = page.locator(".export-drawer");
    await drawer.waitFor();
    assert.deepEqual(await drawer.locator(".export-name").allTextContents(), ["导出为网页", "导出为 Word", "导出为 PDF", "导出为图片"]);
    await drawer.locator(".export-row", { hasText: row }).click();
    assert.equal(await page.locator(".export-overlay").count(), 0);
  }

  test("a standalone web page: embedded image, formulas with their fonts, an inline diagram, no script, no comment shown, the credit last", async () => {
    const out = path.join(work, "out.html");
    await queue([out]);
    await exportThrough("导出为网页");
    await waitForToast("已导出为网页");
    const saves = await asked();
    assert.deepEqual(saves.at(-1), {
      window: "doc-0",
      filter: { name: "网页", extensions: ["html"] },
      startFolder: work,
      fileName: "笔记.html",
    });

    const html = await readFile(out, "utf8");
    assert.doesNotMatch(html, /<script/i);
    assert.doesNotMatch(html, new RegExp(work.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")), "no local path in the file");
    assert.doesNotMatch(html, /127\.0\.0\.1/, "no address of the app in the file");

    // Opened on its own with the network off: nothing may be fetched.
    const context = await browser.newContext({ offline: true });
    const requests = [];
    await context.route("**/*", (route) => {
      requests.push(route.request().url());
      return route.abort();
    });
    const view = await context.newPage();
    await view.setContent(html, { waitUntil: "load" });
    const facts = await view.evaluate(async () => {
      await document.fonts.ready;
      const article = document.querySelector("article.tolva-export");
      const katexFonts = [...document.fonts].filter((f) => f.family.includes("KaTeX"));
      return {
        images: [...document.images].map((img) => ({ data: img.src.startsWith("data:image/png;base64,"), width: img.naturalWidth })),
        katexLoaded: katexFonts.filter((f) => f.status === "loaded").map((f) => f.family),
        katexSources: [...document.styleSheets].flatMap((s) => [...s.cssRules]).filter((r) => r instanceof CSSFontFaceRule).map((r) => r.style.getPropertyValue("src").slice(0, 30)),
        inlineMath: document.querySelectorAll("p .katex").length,
        blockMath: document.querySelectorAll(".math-block .katex-display").length,
        diagram: document.querySelector("figure.diagram > svg")?.textContent ?? null,
        code: document.querySelector("figure.code figcaption")?.textContent ?? null,
        keyword: document.querySelector("figure.code .tok-keyword")?.textContent ?? null,
        cells: [...document.querySelectorAll("td")].map((td) => td.textContent),
        scripts: document.querySelectorAll("script").length,
        shownComments: (article?.textContent ?? "").match(/<!--[^]*?-->/g) ?? [],
        last: article?.lastElementChild?.outerHTML,
        beforeLast: article?.lastElementChild?.previousElementSibling?.tagName,
      };
    });
    await context.close();
    assert.deepEqual(requests, []);
    assert.deepEqual(facts.images, [{ data: true, width: 240 }]);
    assert.ok(facts.katexSources.length > 0 && facts.katexSources.every((s) => s.startsWith('url("data:font/woff2;base64,')), facts.katexSources.join());
    assert.ok(facts.katexLoaded.includes("KaTeX_Main"), `KaTeX fonts loaded: ${facts.katexLoaded}`);
    assert.equal(facts.inlineMath, 1);
    assert.equal(facts.blockMath, 1);
    assert.match(facts.diagram ?? "", /开始[\s\S]*结束/);
    assert.equal(facts.code, "JavaScript");
    assert.equal(facts.keyword, "const");
    assert.deepEqual(facts.cells, ["苹果", "3"]);
    assert.equal(facts.scripts, 0);
    assert.deepEqual(facts.shownComments, []);
    assert.equal(facts.last, '<p class="export-credit">由NoteWisp导出</p>');
    assert.equal(facts.beforeLast, "HR");
  });

  test("cancelling the save dialog writes nothing and says nothing", async () => {
    const before = await readdir(work);
    await page.waitForFunction(() => !document.querySelector("#toast.show"), null, { timeout: WAIT });
    const count = (await asked()).length;
    await queue([null]);
    await exportThrough("导出为网页");
    for (let i = 0; i < 200 && (await asked()).length === count; i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal((await asked()).length, count + 1);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await toast().count(), 0);
    assert.deepEqual(await readdir(work), before);
  });

  test("a Word file LibreOffice reads: headings, numbering 1./a./i., task boxes, table cells, the whole picture, the credit, core properties", async (t) => {
    const out = path.join(work, "out.docx");
    await queue([out]);
    await exportThrough("导出为 Word");
    await waitForToast("已导出为 Word");
    const bytes = await readFile(out);
    assert.equal(bytes.subarray(0, 2).toString("latin1"), "PK");

    if (!(await hasCommand("unzip")) || !(await hasCommand("soffice")) || !(await hasCommand("pdftotext")) || !(await hasCommand("pdftoppm"))) {
      t.skip("unzip, LibreOffice or poppler is missing (make test-e2e installs them)");
      return;
    }
    const { stdout: core } = await run("unzip", ["-p", out, "docProps/core.xml"]);
    assert.match(core, /<dc:title>笔记<\/dc:title>/);
    assert.match(core, /<dc:creator>NoteWisp<\/dc:creator>/);
    assert.match(core, /<dc:description>由 NoteWisp 导出<\/dc:description>/);

    const profile = path.join(work, "lo-profile");
    await run("soffice", [`-env:UserInstallation=file://${profile}`, "--headless", "--convert-to", "pdf", "--outdir", work, out], {
      timeout: 180_000,
      env: { ...process.env, HOME: profile },
    });
    const { stdout: text } = await run("pdftotext", ["-layout", path.join(work, "out.pdf"), "-"]);
    const lines = text.split("\n").map((l) => l.trim()).filter(Boolean);
    const find = (re) => lines.find((l) => re.test(l));
    assert.ok(find(/^导出测试$/), text);
    assert.ok(find(/^1\.\s*第一$/), text);
    assert.ok(find(/^a\.\s*第二$/), text);
    assert.ok(find(/^i\.\s*第三$/), text);
    assert.ok(find(/☑ 已完成/), text);
    assert.ok(find(/☐ 未完成/), text);
    assert.ok(find(/名称\s+数量/), text);
    assert.ok(find(/苹果\s+3/), text);
    assert.ok(find(/\$x\^2\$/), text);
    // pdftotext puts spaces between Chinese and Latin letters.
    assert.equal(lines.at(-1).replace(/\s+/g, ""), "由NoteWisp导出");

    // The picture at its full size: 240 × 160 px is 180 × 120 pt, so as many
    // pixels at 72 dpi. A paragraph of fixed line height would cut it to a strip.
    await run("pdftoppm", ["-r", "72", path.join(work, "out.pdf"), path.join(work, "page")]);
    const pages = (await readdir(work)).filter((f) => /^page-\d+\.ppm$/.test(f)).sort();
    const boxes = [];
    for (const f of pages) boxes.push(colourBox(await readFile(path.join(work, f)), RED));
    const shown = boxes.filter(Boolean);
    assert.equal(shown.length, 1, `the picture on one page: ${JSON.stringify(boxes)}`);
    assert.ok(Math.abs(shown[0].width - 180) <= 3 && Math.abs(shown[0].height - 120) <= 3, JSON.stringify(shown[0]));
  });

  test("the page raised no errors", () => assert.deepEqual(errors, []));
});

// The page reaches local pictures only through the shell's asset route; a
// relative source must never become a request to the page's own origin (a
// 404 and a console error in this host, a request to whatever serves the page
// elsewhere), nor a picture that cannot be found.
describe("no picture of the document is asked of the page's own origin", SLOW, () => {
  let host, browser, page, work;
  const stray = [];
  const consoleErrors = [];

  before(async () => {
    work = await realpath(await mkdtemp(path.join(tmpdir(), "nw-e2e-export-img-")));
    const doc = path.join(work, "图片.md");
    await writeFile(doc, "# 图片\n\n![点](dot.png)\n\n正文 ![缺](missing.png)\n");
    await writeFile(path.join(work, "dot.png"), PNG);
    host = await startTesthost({ args: [doc], cwd: work });
    browser = await launchBrowser();
    page = await (await browser.newContext()).newPage();
    page.on("request", (r) => {
      const url = new URL(r.url());
      if (url.origin === host.url && r.resourceType() === "image" && !url.pathname.startsWith("/asset/")) stray.push(url.pathname);
    });
    page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
    await page.goto(host.pageUrl());
    await page.locator("#editor .ProseMirror h1", { hasText: "图片" }).waitFor({ timeout: WAIT });
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await rm(work, { recursive: true, force: true });
  });

  async function exportAs(row, answer) {
    if (answer !== undefined) {
      const res = await host.fetch("/test/dialog", { method: "POST", body: JSON.stringify([answer]) });
      assert.equal(res.status, 200);
    }
    await page.locator("#open-more").click();
    await page.locator(".popup-menu .item", { hasText: "导出…" }).click();
    await page.locator(".export-drawer .export-row", { hasText: row }).click();
  }

  test("opening, then exporting as web page, Word and PDF, and as web page from the reader", async () => {
    const settle = () => new Promise((r) => setTimeout(r, 600));
    await settle();
    assert.deepEqual(stray, [], "opening the document");

    await exportAs("导出为网页", path.join(work, "a.html"));
    await toastShows(page, "已导出为网页", WAIT);
    await exportAs("导出为 Word", path.join(work, "a.docx"));
    await toastShows(page, "已导出为 Word", WAIT);
    await exportAs("导出为 PDF");
    await toastShows(page, "在系统打印面板中选择“打印到文件”", WAIT);
    await page.waitForFunction(() => !document.documentElement.classList.contains("printing"), null, { timeout: WAIT });
    await settle();
    assert.deepEqual(stray, [], "the exports from the rich view");

    await page.locator('#mode-switch button[data-mode="reader"]').click();
    await page.locator(".reader-document .reader-page[data-filled='1']").first().waitFor({ timeout: WAIT });
    await exportAs("导出为网页", path.join(work, "b.html"));
    await toastShows(page, "已导出为网页", WAIT);
    await settle();
    assert.deepEqual(stray, [], "the export from the reader");

    // The file still names the picture that could not be embedded as it was written.
    const html = await readFile(path.join(work, "b.html"), "utf8");
    assert.match(html, /<img alt="缺" src="missing\.png">/);
    assert.match(html, /<img alt="点" src="data:image\/png;base64,/);
    assert.deepEqual(consoleErrors, []);
  });
});
