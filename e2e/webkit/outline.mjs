// The outline in the desktop program's engine: a click on an entry shows that
// heading at the top of the pane, at once, also with diagrams above it that
// take their height late, and in the reader the entry marked is the heading
// the reader is in. Run by desktop-views.sh.
import assert from "node:assert/strict";
import { copyFileSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";
import { runWebKit, stopDisplay } from "../lib/webkit.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.resolve(here, "../../page/node_modules");
const work = mkdtempSync(path.join(tmpdir(), "nw-outline-"));
after(stopDisplay);

const HAN = "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可也你能而子那得着下自之年过发后里道行所然家种事方多经么去法学";
const han = (n, k) => Array.from({ length: n }, (_, i) => HAN[(k * 7 + i * 13) % HAN.length]).join("");

const withOutline = (host) => host.ipc("set_setting", { key: "outline", value: true });

/**
 * Clicks the outline entries named by `names` one after the other and answers,
 * per click, the heading nearest the pane's top a second later and how far
 * below the top it is (the check runs in the page).
 */
const clickEntries = (names, settleMs) => `async () => {
  const entry = (text) => [...document.querySelectorAll(".outline-item")].find((b) => b.textContent === text);
  const names = ${JSON.stringify(names)};
  if (!(await until(() => entry(names[names.length - 1]), 60000))) return fail("no outline entries");
  await sleep(1500);
  const pane = document.getElementById("rich-pane");
  const out = [];
  for (const name of names) {
    const item = entry(name);
    item.scrollIntoView({ block: "nearest" });
    const r = item.getBoundingClientRect();
    await click(r.left + 20, r.top + r.height / 2);
    await sleep(${settleMs});
    const top = pane.getBoundingClientRect().top;
    const headings = [...pane.querySelectorAll("h1, h2, h3, h4")].map((h) => ({ text: h.textContent.replace(/^[#\s]+/, "").trim(), y: Math.round(h.getBoundingClientRect().top - top) }));
    const nearest = headings.reduce((a, b) => (Math.abs(b.y) < Math.abs(a.y) ? b : a), { text: "", y: 1e9 });
    out.push({ name, at: nearest.text, y: nearest.y });
  }
  done(out);
}`;

test("a click on an outline entry shows that heading at the top of the rich view", async () => {
  const file = path.join(work, "long.md");
  const sections = Array.from({ length: 40 }, (_, i) => `## 第 ${i + 1} 节\n\n${han(90, i)}。\n\n${han(90, i + 50)}。\n\n${han(90, i + 90)}。\n`);
  writeFileSync(file, `# 长文\n\n${sections.join("\n")}`);
  const names = ["第 5 节", "第 12 节", "第 20 节", "第 3 节"];
  const results = await runWebKit({ args: [file], setup: withOutline, scenario: clickEntries(names, 1000) });
  for (const r of results) {
    assert.equal(r.at, r.name, `clicked ${r.name}, the pane shows ${r.at} at its top: ${JSON.stringify(results)}`);
    assert.ok(r.y >= 0 && r.y < 40, `${r.name} lies ${r.y} px below the top: ${JSON.stringify(results)}`);
  }
});

test("with diagrams above it, the first click already lands on the heading", async () => {
  const file = path.join(work, "mermaid.md");
  copyFileSync(path.join(modules, "mermaid/README.md"), file);
  const results = await runWebKit({ args: [file], setup: withOutline, scenario: clickEntries(["Release"], 4000), timeoutMs: 180_000 });
  assert.equal(results[0].at, "Release", JSON.stringify(results));
  assert.ok(results[0].y >= 0 && results[0].y < 40, JSON.stringify(results));
});

test("the reader's outline marks the heading the reader is in", async () => {
  const file = path.join(work, "big.md");
  const parts = ["# 开头\n"];
  for (let k = 0, size = 0; size < 3_000_000; k++) {
    const section = `## 第 ${k + 1} 节\n\n${han(200, k)}。\n\n${han(200, k + 3)}。\n`;
    parts.push(section);
    size += Buffer.byteLength(section);
  }
  writeFileSync(file, parts.join("\n"));
  const marked = await runWebKit({
    args: [file],
    setup: withOutline,
    timeoutMs: 180_000,
    scenario: `async () => {
      const article = await until(() => document.querySelector("article.reader-document h2"), 120000);
      if (!article) return fail("the reader did not show the document");
      await sleep(1500);
      const pane = document.getElementById("rich-pane");
      const shown = () => {
        const line = pane.getBoundingClientRect().top + 80;
        return [...pane.querySelectorAll("article h1, article h2")].filter((h) => h.getBoundingClientRect().top <= line).pop()?.textContent.trim() ?? null;
      };
      const active = () => document.querySelector(".outline-item.active")?.textContent ?? null;
      const out = [{ shown: shown(), active: active() }];
      // A few screens down, by the keyboard, as a reader would.
      pane.focus();
      for (let i = 0; i < 5; i++) await key("Page_Down");
      await sleep(1000);
      out.push({ shown: shown(), active: active() });
      done(out);
    }`,
  });
  assert.equal(marked[0].active, "开头", JSON.stringify(marked));
  assert.ok(marked[1].shown && marked[1].shown !== "开头", JSON.stringify(marked));
  assert.equal(marked[1].active, marked[1].shown, JSON.stringify(marked));
});

test("源码 and 分屏 list the headings as 编辑 shows them, not their Markdown", async () => {
  const file = path.join(work, "mermaid-views.md");
  copyFileSync(path.join(modules, "mermaid/README.md"), file);
  const lists = await runWebKit({
    args: [file],
    setup: withOutline,
    timeoutMs: 180_000,
    scenario: `async () => {
      const entries = () => [...document.querySelectorAll(".outline-item")].map((b) => b.textContent.trim());
      const view = async (mode) => {
        const b = document.querySelector('button[data-mode="' + mode + '"]').getBoundingClientRect();
        await click(b.left + b.width / 2, b.top + b.height / 2);
        await until(() => document.querySelector('button[data-mode="' + mode + '"]').classList.contains("on") && document.querySelector("#source-pane .cm-line"), 60000);
        await sleep(1500);
        return entries();
      };
      if (!(await until(() => entries().length > 10, 60000))) return fail("no outline");
      await sleep(1000);
      done({ rich: entries(), source: await view("source"), split: await view("split") });
    }`,
  });
  assert.ok(lists.rich.includes("Contributors"), JSON.stringify(lists.rich));
  assert.deepEqual(lists.source, lists.rich);
  assert.deepEqual(lists.split, lists.rich);
});
