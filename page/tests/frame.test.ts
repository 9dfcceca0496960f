import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { startFrame } from "../src/frame";
import type { WindowInitPayload } from "../src/bridge";

const html = readFileSync(resolve(__dirname, "../index.html"), "utf8");

function loadSkeleton() {
  document.documentElement.innerHTML = new DOMParser().parseFromString(html, "text/html").documentElement.innerHTML;
}

const payload: WindowInitPayload = {
  startup: { kind: "empty" },
  queuedPaths: [],
  settings: {},
  recentFiles: [],
  recentFolders: [],
  pinnedFiles: [],
  platform: "linux",
};

describe("page frame", () => {
  it("reveals the empty state and marks the root with the platform from window_init", async () => {
    loadSkeleton();
    const empty = document.getElementById("empty-state")!;
    expect(empty.hidden).toBe(true);
    const handlers = new Map<string, (p: unknown) => void>();
    const frame = startFrame({
      doc: document,
      bridge: {
        init: async () => payload,
        on: async (name, handler) => {
          handlers.set(name, handler as (p: unknown) => void);
          return () => {};
        },
      },
    });
    expect(empty.hidden).toBe(false);
    expect(empty.textContent).toContain("没有打开的文档");
    expect(await frame.ready).toEqual(payload);
    expect(document.documentElement.classList.contains("linux")).toBe(true);
    expect(document.body.dataset.startup).toBe("empty");

    handlers.get("open-path")!({ path: "/notes", isDir: true });
    expect(document.getElementById("toast")!.textContent).toBe('{"path":"/notes","isDir":true}');
  });

  it("shows a failed window_init instead of hanging", async () => {
    loadSkeleton();
    const frame = startFrame({
      doc: document,
      bridge: { init: () => Promise.reject("Command window_init not found"), on: async () => () => {} },
    });
    expect(await frame.ready).toBeNull();
    expect(document.getElementById("toast")!.textContent).toBe("Command window_init not found");
  });

  it("is Chinese with the product title", () => {
    const doc = new DOMParser().parseFromString(html, "text/html");
    expect(doc.documentElement.lang).toBe("zh-CN");
    expect(doc.title).toBe("NoteWisp");
  });
});
