// The page's toast, as a user reads it.
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";

/** Waits until the toast showing says exactly `text`. */
export async function waitForToast(page, text, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  let seen = "";
  while (Date.now() < deadline) {
    seen = await page.evaluate(() => {
      const el = document.getElementById("toast");
      return el?.classList.contains("show") ? el.textContent : "";
    });
    if (seen === text) return;
    await sleep(50);
  }
  assert.fail(`no toast ${text}; the last one showing: ${JSON.stringify(seen)}`);
}
