// The settings dialog, the help overlay and the licences overlay in Chromium
// against the browser host: opened from the more menu, the palette and their
// keys; a theme and a panel setting survive a restart of the program; the
// help lists every command of the table; the licences name every runtime
// package of the lock file and every library the desktop program links.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openHostPage, startTesthost, testhostPath } from "./lib/testhost.mjs";

const WAIT = 20_000;
const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..");

async function openPage(t, browser, host) {
  const page = await openHostPage(t, browser, host);
  await page.locator("#editor .ProseMirror").waitFor({ timeout: WAIT });
  return page;
}

const settingsOf = async (host) => JSON.parse(await readFile(path.join(host.dataDir, "state.json"), "utf8")).settings ?? {};

/** The command table's rows as its source declares them: [id, title, keys]. */
async function tableRows() {
  const source = await readFile(path.join(repo, "page/src/commands/table.ts"), "utf8");
  return [...source.matchAll(/^\s*row\("([^"]+)", \w+, "([^"]+)", "([^"]*)",/gm)].map((m) => [m[1], m[2], m[3].replace(/Mod/g, "Ctrl")]);
}

describe("settings, help and licences", { timeout: 240_000 }, () => {
  let browser;
  const hosts = [];
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    for (const h of hosts) await h.stop();
  });

  test("theme and a panel setting chosen in the dialog survive a restart", async (t) => {
    const first = await startTesthost();
    hosts.push(first);
    const page = await openPage(t, browser, first);

    // From the more menu.
    await page.locator("#open-more").click();
    await page.locator(".popup-menu .item", { hasText: "设置…" }).click();
    const dialog = page.locator(".settings-panel");
    await dialog.waitFor();
    assert.deepEqual(await dialog.locator(".settings-section h3").allTextContents(), ["外观", "界面", "写作", "语音", "关于"]);
    await page.waitForFunction(() => document.querySelector(".settings-version")?.textContent === "4.2.3");
    assert.equal(await dialog.locator(".settings-update-state").textContent(), "还没检查过更新。");
    const states = await dialog.locator(".settings-row-state").allTextContents();
    assert.ok(states.includes("未配置。不填 Key 也能照常写文档，只是没有 AI 建议。"), states.join("|"));
    assert.ok(states.includes("未配置。不填 Key 也能照常写文档，只是没有语音输入。"), states.join("|"));

    // Each theme label on one line, the three columns equal (the thumb is a third of the control).
    const labels = await dialog.locator(".theme-choice .segmented-button").evaluateAll((buttons) =>
      buttons.map((b) => {
        const range = document.createRange();
        range.selectNodeContents(b);
        return { lines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size, width: Math.round(b.getBoundingClientRect().width) };
      }),
    );
    assert.deepEqual(labels.map((l) => l.lines), [1, 1, 1], JSON.stringify(labels));
    assert.equal(new Set(labels.map((l) => l.width)).size, 1, JSON.stringify(labels));
    await dialog.locator('.theme-choice [data-theme="dark"]').click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    await dialog.locator('input[name="outline"]').check();
    await page.waitForFunction(() => document.body.classList.contains("outline-open"));
    await page.keyboard.press("Escape");
    await page.locator(".settings-overlay").waitFor({ state: "detached" });

    // From the palette, then from its key, with the layout area.
    await page.keyboard.press("Control+K");
    await page.keyboard.type("面板布局");
    await page.keyboard.press("Enter");
    await page.locator(".settings-layout-toggle[aria-expanded=true]").waitFor();
    await page.waitForFunction(() => document.activeElement?.classList.contains("settings-layout-toggle"));
    await page.locator('.layout-preset[data-layout="right"]').click();
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+,");
    await page.locator(".settings-layout-toggle[aria-expanded=false]").waitFor();
    await page.keyboard.press("Escape");

    let saved;
    for (let i = 0; i < 100; i++) {
      saved = await settingsOf(first);
      if (saved.theme === "dark" && saved.outline === true && saved.panelLayout?.preset === "right") break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(saved.theme, "dark");
    assert.equal(saved.outline, true);
    assert.equal(saved.panelLayout?.preset, "right");
    await page.context().close();

    // The same home, a new program.
    first.process.kill("SIGTERM");
    await first.exited;
    const second = await startTesthost({ env: { HOME: first.home, XDG_DATA_HOME: first.dataHome } });
    hosts.push(second);
    const again = await openPage(t, browser, second);
    assert.equal(await again.evaluate(() => document.documentElement.dataset.theme), "dark");
    assert.ok(await again.evaluate(() => document.body.classList.contains("outline-open")));
    await again.keyboard.press("Control+,");
    const reopened = again.locator(".settings-panel");
    await reopened.waitFor();
    assert.deepEqual(await reopened.locator(".theme-choice button.on").evaluateAll((b) => b.map((x) => x.dataset.theme)), ["dark"]);
    assert.ok(await reopened.locator('input[name="outline"]').isChecked());
    assert.match(await reopened.locator(".settings-row-state").nth(1).textContent(), /^集中在右 · /);
  });

  test("help lists the command table; the licences name every runtime package and linked library; links go to open_url", async (t) => {
    const host = await startTesthost();
    hosts.push(host);
    const page = await openPage(t, browser, host);

    await page.keyboard.press("F1");
    const help = page.locator(".help-panel");
    await help.waitFor();
    const rows = await help.locator(".help-row").evaluateAll((list) =>
      list.map((r) => [r.dataset.command, r.querySelector(".help-title").textContent, r.querySelector(".help-keys").textContent]),
    );
    const table = await tableRows();
    assert.ok(table.length >= 50, `table rows read: ${table.length}`);
    assert.deepEqual([...rows].sort(), [...table].sort());
    // A row runs its command.
    await help.locator('.help-row[data-command="command-palette"]').click();
    await page.locator(".palette").waitFor();
    await page.keyboard.press("Escape");

    await page.keyboard.press("Control+,");
    await page.locator(".settings-panel button", { hasText: "开源许可" }).click();
    const text = page.locator(".licenses-text");
    // The text goes in piece by piece; the body is busy until the last one is in.
    await page.waitForFunction(
      () => {
        const body = document.querySelector(".licenses-text");
        return body && !body.hasAttribute("aria-busy") && body.textContent.length > 1000;
      },
      null,
      { timeout: 60_000, polling: 250 },
    );
    const notices = await text.textContent();
    const lock = JSON.parse(await readFile(path.join(repo, "page/package-lock.json"), "utf8"));
    const runtime = Object.entries(lock.packages).filter(([key, info]) => key && !info.dev && !info.devOptional);
    assert.ok(runtime.length > 50);
    for (const [key, info] of runtime) {
      const name = info.name ?? key.slice(key.lastIndexOf("node_modules/") + 13);
      assert.ok(notices.includes(`- ${name} ${info.version}\n`), `${name} ${info.version} is missing`);
    }
    for (const [key, info] of Object.entries(lock.packages).filter(([key, info]) => key && info.dev)) {
      const name = key.slice(key.lastIndexOf("node_modules/") + 13);
      if (!runtime.some(([k]) => k.endsWith(`node_modules/${name}`))) assert.ok(!notices.includes(`- ${name} ${info.version}\n`), `${name} is a build tool`);
    }
    const desktop = path.join(path.dirname(testhostPath), "notewisp");
    const linked = execFileSync("ldd", [desktop], { encoding: "utf8" })
      .split("\n")
      .map((l) => /=>\s+(\/\S+)/.exec(l)?.[1])
      .filter(Boolean)
      .map((f) => path.basename(f));
    assert.ok(linked.length > 20, `ldd found ${linked.length}`);
    for (const lib of linked) assert.ok(notices.includes(lib), `${lib} is missing`);
    await page.keyboard.press("Escape");
    await page.locator(".licenses-overlay").waitFor({ state: "detached" });

    await page.keyboard.press("Control+,");
    await page.locator(".settings-panel button", { hasText: "更新日志" }).click();
    await page.keyboard.press("Control+K");
    await page.keyboard.type("官网");
    await page.keyboard.press("Enter");
    let opened;
    for (let i = 0; i < 100; i++) {
      opened = await (await host.fetch("/test/opened")).json();
      if (opened.urls.length >= 2) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(opened.urls.length, 2);
    assert.match(opened.urls[0], /^https:\/\/[^/]+\/notewisp\/guide\.html#changelog$/);
    assert.match(opened.urls[1], /^https:\/\/[^/]+\/notewisp\/$/);
  });
});
