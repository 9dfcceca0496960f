// The split view (分屏) in the desktop program's engine: the preview shows the
// part of the document the source pane shows, and the block being typed in,
// also after the preview took the new text. Run by desktop-views.sh.
import assert from "node:assert/strict";
import { copyFileSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";
import { runWebKit, stopDisplay } from "../lib/webkit.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
after(stopDisplay);

test("the split preview shows what the source pane shows, and the heading typed in", async () => {
  const work = mkdtempSync(path.join(tmpdir(), "nw-split-"));
  const file = path.join(work, "commander.md");
  copyFileSync(path.resolve(here, "../../page/node_modules/commander/Readme.md"), file);
  const seen = await runWebKit({
    args: [file],
    setup: (host) => host.ipc("set_setting", { key: "outline", value: true }),
    timeoutMs: 180_000,
    scenario: `async () => {
      const entry = () => [...document.querySelectorAll(".outline-item")].find((b) => b.textContent === "Life cycle hooks");
      if (!(await until(entry, 60000))) return fail("no outline");
      await sleep(1000);
      entry().scrollIntoView({ block: "nearest" });
      const r = entry().getBoundingClientRect();
      await click(r.left + 20, r.top + r.height / 2);
      await sleep(1000);
      const split = document.querySelector('button[data-mode="split"]').getBoundingClientRect();
      await click(split.left + split.width / 2, split.top + split.height / 2);
      if (!(await until(() => document.body.classList.contains("split") && document.querySelector("#source-pane .cm-line"), 60000))) return fail("no split view");
      const sourcePane = document.getElementById("source-pane");
      const previewPane = document.getElementById("rich-pane");
      // The source view goes to the block that was at the top (a moment later, once the text's blocks are known).
      if (!(await until(() => sourcePane.scrollTop > 0, 60000))) return fail("the source view stayed at the top");
      await sleep(1500);
      const firstBelow = (pane, selector) => {
        const top = pane.getBoundingClientRect().top + 2;
        return [...pane.querySelectorAll(selector)].find((el) => el.getBoundingClientRect().bottom > top && el.textContent.trim() !== "");
      };
      const inView = (pane, selector, text) => {
        const box = pane.getBoundingClientRect();
        return [...pane.querySelectorAll(selector)].some((el) => {
          const r = el.getBoundingClientRect();
          return el.textContent.replace(/^#+\\s*/, "").trim() === text && r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
        });
      };
      const look = () => ({
        source: firstBelow(sourcePane, ".cm-line")?.textContent,
        preview: firstBelow(previewPane, ".ProseMirror > *")?.textContent.trim().slice(0, 40),
      });
      const out = { switched: look() };
      // Down to "## Automated help" with the wheel's worth of scrolling, then typed at its end.
      const line = () => [...sourcePane.querySelectorAll(".cm-line")].find((l) => l.textContent === "## Automated help");
      const lineInSight = () => line() && line().getBoundingClientRect().bottom < sourcePane.getBoundingClientRect().bottom - 40;
      for (let i = 0; i < 40 && !lineInSight(); i++) {
        sourcePane.scrollTop += 60;
        await sleep(100);
      }
      await sleep(500);
      if (!line()) return fail("no '## Automated help' line in sight: " + JSON.stringify(look()));
      const lr = line().getBoundingClientRect();
      await click(lr.right - 2, lr.top + lr.height / 2);
      await key("End");
      await type(" X");
      await sleep(1500);
      out.typed = { ...look(), shown: inView(previewPane, "h2", "Automated help X") };
      await key("BackSpace");
      await key("BackSpace");
      await sleep(1500);
      out.deleted = { ...look(), shown: inView(previewPane, "h2", "Automated help") };
      done(out);
    }`,
  });
  const report = JSON.stringify(seen);
  assert.equal(seen.switched.source, "### Life cycle hooks", report);
  assert.equal(seen.switched.preview, "Life cycle hooks", report);
  assert.ok(seen.typed.shown, `the preview does not show the heading typed in: ${report}`);
  assert.ok(seen.deleted.shown, `the preview does not show the heading once the X is gone: ${report}`);
});
