import { afterEach, describe, expect, it, vi } from "vitest";
import { createExportDrawer } from "../../src/export";
import { exportBaseName, shareableImage } from "../../src/export/pipeline";
import { createUiState } from "../../src/ui-state";
import { para, node, text } from "./fixtures";

afterEach(() => document.body.replaceChildren());

// The builders are loaded on first use; on a busy machine that takes a while.
const LOADED = { timeout: 30_000 };

describe("export names and image sources", () => {
  const names: [string | null, string][] = [
    [null, "未命名"],
    ["/d/notes.final.md", "notes.final"],
    ["/d/.env.md", ".env"],
    ["C:\\docs\\笔记.md", "笔记"],
    ["/d/README", "README"],
  ];
  it.each(names)("%s exports as %s", (path, name) => expect(exportBaseName(path)).toBe(name));

  it("keeps only data URLs and web addresses", () => {
    expect(shareableImage("data:image/png;base64,AA")).toBe("data:image/png;base64,AA");
    expect(shareableImage("https://x.org/a.png")).toBe("https://x.org/a.png");
    expect(shareableImage("http://127.0.0.1:4000/asset/%2Fhome%2Fu%2Fa.png")).toBe("http://127.0.0.1:4000/asset/%2Fhome%2Fu%2Fa.png");
    expect(shareableImage("asset://localhost/%2Fhome%2Fu%2Fa.png")).toBeNull();
    expect(shareableImage("assets/a.png")).toBeNull();
  });
});

function setup(answer: boolean | Error = true) {
  const state = createUiState();
  state.doc.path = "/d/笔记.md";
  const tree = node("doc", {}, [para(text("hello"))]);
  state.editor = { kind: "rich", view: { state: { doc: tree } }, focus: vi.fn() } as unknown as typeof state.editor;
  const reply = async (..._args: unknown[]) => {
    if (answer instanceof Error) throw "磁盘已满";
    return answer;
  };
  const bridge = { exportHtml: vi.fn(reply), exportDocx: vi.fn(reply) };
  const toast = vi.fn();
  const refreshImages = vi.fn(async () => {});
  const documents = {
    images: { imageForExport: vi.fn(async (s: string) => s), refreshImages },
    switchMode: vi.fn(async () => {}),
  };
  const drawer = createExportDrawer({ bridge, state, toast, documents: () => documents });
  return { state, bridge, toast, drawer, documents, refreshImages };
}

const rows = () => [...document.querySelectorAll<HTMLButtonElement>(".export-row")];

describe("the export drawer", () => {
  it("lists the rows it can run, in order, and runs a row after closing", async () => {
    const { drawer, bridge, toast, state } = setup();
    drawer.open();
    expect(rows().map((r) => r.querySelector(".export-name")?.textContent)).toEqual(["导出为网页", "导出为 Word", "导出为 PDF", "导出为图片"]);
    expect(document.querySelector(".export-drawer")?.getAttribute("aria-label")).toBe("导出");
    rows()[0].click();
    expect(document.querySelector(".export-overlay")).toBeNull();
    expect(state.editor?.focus).toHaveBeenCalled();
    await vi.waitFor(() => expect(bridge.exportHtml).toHaveBeenCalled(), LOADED);
    const [page, name] = bridge.exportHtml.mock.calls[0];
    expect(name).toBe("笔记.html");
    expect(page).toContain("<p>hello</p>");
    await vi.waitFor(() => expect(toast).toHaveBeenCalledWith("已导出为网页"), LOADED);
  });

  it("takes its titles from the command table when there is one, leaving out unknown commands", () => {
    const state = createUiState();
    const run = vi.fn();
    const titles: Record<string, string> = { "export-pdf": "导出为 PDF…", "export-image": "导出为图片..." };
    const drawer = createExportDrawer({
      bridge: { exportHtml: vi.fn(), exportDocx: vi.fn() },
      state,
      toast: vi.fn(),
      documents: () => undefined,
      describe: (id) => (titles[id] ? { title: titles[id] } : undefined),
      runCommand: run,
    });
    drawer.open();
    expect(rows().map((r) => r.querySelector(".export-name")?.textContent)).toEqual(["导出为 PDF", "导出为图片"]);
    rows()[1].click();
    expect(run).toHaveBeenCalledWith("export-image");
  });

  it("closes with Escape, a press outside the panel and its button; opening again replaces it", () => {
    const { drawer } = setup();
    drawer.open();
    drawer.open();
    expect(document.querySelectorAll(".export-overlay")).toHaveLength(1);
    const escape = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    document.dispatchEvent(escape);
    expect(escape.defaultPrevented).toBe(true);
    expect(document.querySelector(".export-overlay")).toBeNull();
    drawer.open();
    document.querySelector(".export-drawer")?.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(document.querySelector(".export-overlay")).not.toBeNull();
    document.querySelector(".export-overlay")?.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(document.querySelector(".export-overlay")).toBeNull();
    drawer.open();
    document.querySelector<HTMLButtonElement>(".export-close")?.click();
    expect(document.querySelector(".export-overlay")).toBeNull();
  });

  it("the web-image switch stores the choice and shows the images again, keeping the drawer open", () => {
    const { drawer, state, refreshImages } = setup();
    drawer.open();
    const box = document.querySelector<HTMLInputElement>(".export-remote input")!;
    expect(box.checked).toBe(false);
    box.checked = true;
    box.dispatchEvent(new Event("change"));
    expect(state.allowRemoteImages).toBe(true);
    expect(refreshImages).toHaveBeenCalled();
    expect(document.querySelector(".export-overlay")).not.toBeNull();
  });
});

describe("the export commands", () => {
  const outcomes: [string, boolean | Error, string[]][] = [
    ["saved", true, ["已导出为 Word"]],
    ["cancelled: nothing is said", false, []],
    ["failed: the shell's text", new Error(), ["导出失败：磁盘已满"]],
  ];
  it.each(outcomes)("Word export %s", async (_what, answer, toasts) => {
    const { drawer, bridge, toast } = setup(answer);
    expect(drawer.run("export-word")).toBe(true);
    await vi.waitFor(() => expect(bridge.exportDocx).toHaveBeenCalled(), LOADED);
    const [bytes, name] = bridge.exportDocx.mock.calls[0] as unknown as [Uint8Array, string];
    expect(name).toBe("笔记.docx");
    expect([...bytes.slice(0, 2)]).toEqual([0x50, 0x4b]);
    await new Promise((r) => setTimeout(r, 0));
    expect(toast.mock.calls.map((c) => c[0])).toEqual(toasts);
  });

  it("switches a lone source view to the rich editor first, and fails with a toast when there is no tree", async () => {
    const { drawer, state, documents, toast, bridge } = setup();
    state.editor = { kind: "source", getMarkdown: () => "x", focus: vi.fn() } as unknown as typeof state.editor;
    drawer.run("export-html");
    await vi.waitFor(() => expect(toast).toHaveBeenCalled(), LOADED);
    expect(documents.switchMode).toHaveBeenCalledWith("rich");
    expect(toast.mock.calls[0][0]).toMatch(/^导出失败：/);
    expect(bridge.exportHtml).not.toHaveBeenCalled();
    expect(drawer.run("export-other")).toBe(false);
  });
});
