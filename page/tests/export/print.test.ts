import { afterEach, describe, expect, it, vi } from "vitest";
import { createExportDrawer } from "../../src/export";
import { PrintJob, platformOf, printEndSignal, runPrint } from "../../src/export/print-job";
import { preparePrint, waitForImage } from "../../src/export/print";
import { createUiState } from "../../src/ui-state";
import { deferred } from "../documents/harness";
import { node, para, text } from "./fixtures";
import { until } from "../until";

afterEach(() => {
  vi.restoreAllMocks();
  document.body.replaceChildren();
  document.getElementById("export-style")?.remove();
  document.documentElement.classList.remove("printing");
});

const LOADED = { timeout: 30_000 };

describe("the end of a print", () => {
  it("picks the signal from the platform", () => {
    expect(printEndSignal("linux")).toBe("command");
    expect(printEndSignal("macos")).toBe("print-finished");
    expect(printEndSignal("windows")).toBe("afterprint");
    expect(platformOf("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15")).toBe("linux");
    expect(platformOf("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)")).toBe("macos");
    expect(platformOf("Mozilla/5.0 (Windows NT 10.0; Win64; x64)")).toBe("windows");
  });

  it("on Linux ends when the print command answers", async () => {
    const answer = deferred<null>();
    const listen = vi.fn();
    let outcome = "";
    const run = runPrint("linux", { start: () => answer.promise, listenAfterprint: listen, listenFinished: listen }).then((o) => (outcome = o));
    await Promise.resolve();
    expect(outcome).toBe("");
    answer.resolve(null);
    await run;
    expect(outcome).toBe("finished");
    expect(listen).not.toHaveBeenCalled();
  });

  it("subscribes before starting, finishes once and ends the subscription", async () => {
    const order: string[] = [];
    let fire: (ok: boolean) => void = () => {};
    const run = runPrint("macos", {
      start: () => order.push("start"),
      listenAfterprint: () => () => {},
      listenFinished: async (callback) => {
        order.push("subscribe");
        fire = callback;
        return () => order.push("unsubscribe");
      },
    });
    await until(() => expect(order).toEqual(["subscribe", "start"]));
    fire(false);
    fire(true);
    expect(await run).toBe("cancelled");
    expect(order).toEqual(["subscribe", "start", "unsubscribe"]);
  });

  it("rejects when starting fails, ending the subscription", async () => {
    const off = vi.fn();
    const run = runPrint("windows", {
      start: () => Promise.reject(new Error("拒绝")),
      listenAfterprint: () => off,
      listenFinished: () => off,
    });
    await expect(run).rejects.toThrow("拒绝");
    expect(off).toHaveBeenCalledOnce();
  });

  it("lets one job run at a time", async () => {
    const job = new PrintJob();
    const gate = deferred<void>();
    const first = job.run(() => gate.promise);
    expect(job.active).toBe(true);
    const second = vi.fn();
    expect(await job.run(async () => second())).toBe(false);
    expect(second).not.toHaveBeenCalled();
    gate.resolve();
    expect(await first).toBe(true);
    expect(job.active).toBe(false);
  });

  it("does not wait for an image past its time", async () => {
    const img = { decode: () => new Promise<void>(() => {}) } as unknown as HTMLImageElement;
    const started = Date.now();
    await waitForImage(img, 30);
    expect(Date.now() - started).toBeLessThan(1000);
    await waitForImage({ decode: () => Promise.reject(new Error("x")) } as unknown as HTMLImageElement, 10_000);
  });
});

describe("printing the document", () => {
  it("lays it out in the print container, reused by the next print", async () => {
    const doc = node("doc", {}, [para(text("第一次"))]);
    await preparePrint(doc, { imageWaitMs: 10 });
    await preparePrint(node("doc", {}, [para(text("第二次"))]), { imageWaitMs: 10 });
    const roots = document.querySelectorAll("#print-root");
    expect(roots).toHaveLength(1);
    expect(roots[0].getAttribute("aria-hidden")).toBe("true");
    expect(roots[0].textContent).toContain("第二次");
    expect(roots[0].textContent).not.toContain("第一次");
    const style = document.getElementById("export-style")?.textContent ?? "";
    expect(style).toContain("html.printing body > :not(#print-root) { display: none !important; }");
    expect(style).toContain("#print-root .tolva-export h1");
  });

  function setup(print: () => Promise<null>, height = 600) {
    // No layout here: the container's height is what the page would measure.
    vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockReturnValue(height);
    // The desktop program's web view; its print command answers when printing has ended.
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15");
    const state = createUiState();
    state.doc.path = "/d/周报.md";
    state.editor = { kind: "rich", view: { state: { doc: node("doc", {}, [para(text("正文"))]) } } } as unknown as typeof state.editor;
    const toast = vi.fn();
    const seen: { printing: boolean; title: string; hidden: string | null }[] = [];
    const bridge = {
      exportHtml: vi.fn(),
      exportDocx: vi.fn(),
      print: vi.fn(async () => {
        seen.push({
          printing: document.documentElement.classList.contains("printing"),
          title: document.title,
          hidden: document.getElementById("print-root")?.getAttribute("aria-hidden") ?? null,
        });
        return print();
      }),
    };
    const documents = { images: { imageForExport: async (s: string) => s } };
    const drawer = createExportDrawer({ bridge, state, toast, documents: () => documents });
    return { drawer, bridge, toast, seen };
  }

  it("shows only the document while printing, once, and comes back afterwards", async () => {
    document.title = "NoteWisp";
    const answer = deferred<null>();
    const { drawer, bridge, toast, seen } = setup(() => answer.promise);
    expect(drawer.run("export-pdf")).toBe(true);
    await vi.waitFor(() => expect(bridge.print).toHaveBeenCalled(), LOADED);
    drawer.run("export-pdf");
    await new Promise((r) => setTimeout(r, 50));
    expect(bridge.print).toHaveBeenCalledOnce();
    expect(seen).toEqual([{ printing: true, title: "周报", hidden: null }]);
    expect(toast).toHaveBeenCalledWith("在系统打印面板中选择“打印到文件”", 4000);
    answer.resolve(null);
    await until(() => expect(document.documentElement.classList.contains("printing")).toBe(false));
    expect(document.title).toBe("NoteWisp");
    expect(document.getElementById("print-root")?.getAttribute("aria-hidden")).toBe("true");
    drawer.run("export-pdf");
    await vi.waitFor(() => expect(bridge.print).toHaveBeenCalledTimes(2), LOADED);
  });

  it("restores the page and says why when printing fails", async () => {
    document.title = "NoteWisp";
    const { drawer, toast } = setup(() => Promise.reject("打印机离线"));
    drawer.run("export-pdf");
    await vi.waitFor(() => expect(toast).toHaveBeenCalledWith("导出失败：打印机离线"), LOADED);
    expect(document.documentElement.classList.contains("printing")).toBe(false);
    expect(document.title).toBe("NoteWisp");
  });

  it("prints nothing when nothing was laid out", async () => {
    const { drawer, toast, bridge } = setup(async () => null, 0);
    drawer.run("export-pdf");
    await vi.waitFor(() => expect(toast).toHaveBeenCalledWith("导出失败：没有排出可打印的页面"), LOADED);
    expect(bridge.print).not.toHaveBeenCalled();
    expect(document.documentElement.classList.contains("printing")).toBe(false);
  });
});
