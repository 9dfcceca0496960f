import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { startFrame } from "../src/frame";

const html = readFileSync(resolve(__dirname, "../index.html"), "utf8");

describe("page skeleton", () => {
  it("starts with the empty state hidden and reveals it when the frame starts", () => {
    document.documentElement.innerHTML = new DOMParser().parseFromString(html, "text/html").documentElement.innerHTML;
    const empty = document.getElementById("empty-state")!;
    expect(empty.hidden).toBe(true);
    startFrame(document);
    expect(empty.hidden).toBe(false);
    expect(empty.textContent).toContain("没有打开的文档");
    expect(document.body.classList.contains("empty")).toBe(true);
  });

  it("is Chinese with the product title", () => {
    const doc = new DOMParser().parseFromString(html, "text/html");
    expect(doc.documentElement.lang).toBe("zh-CN");
    expect(doc.title).toBe("NoteWisp");
  });
});
