// The reader's page side under jsdom, with the worker's own functions answering
// in-process: failure before the document, links, search highlights, positions.
import { beforeAll, expect, test, vi } from "vitest";
import { createMarked } from "../../src/reader/markdown";
import { countMatches, paginate, renderPage, type ReaderPage } from "../../src/reader/paging";
import { createReader } from "../../src/reader/reader";
import { packHeadings, packPages } from "../../src/reader/transfer";
import { stubBrowserApis } from "../editor/mount";
import { until } from "../until";

beforeAll(() => stubBrowserApis());

/** A worker that answers like the real one, in the same thread, or fails on open. */
function fakeWorker(fail = false): Worker {
  const marked = createMarked();
  let pages: ReaderPage[] = [];
  const worker = {
    onmessage: null as ((e: MessageEvent) => void) | null,
    onerror: null as ((e: ErrorEvent) => void) | null,
    terminate: vi.fn(),
    postMessage(message: { type: string; id?: number; text?: string; indices?: number[]; query?: string }) {
      const reply = (data: unknown) => setTimeout(() => worker.onmessage?.({ data } as MessageEvent), 0);
      if (message.type === "open") {
        if (fail) return reply({ type: "error", message: "cannot page" });
        const paged = paginate(message.text!, marked);
        pages = paged.pages;
        reply({ type: "document", headings: packHeadings(paged.headings).packed, first: renderPage(pages[0]!, marked), pages: packPages(pages.map((p) => ({ offset: p.offset, height: p.height, note: p.note?.id, block: p.block }))).packed });
        reply({ type: "words", count: 42 });
      } else if (message.type === "pages") {
        reply({ type: "pages", id: message.id, items: message.indices!.map((i) => [i, renderPage(pages[i]!, marked)]) });
      } else if (message.type === "find") {
        reply({ type: "find", id: message.id, counts: countMatches(pages, message.query!) });
      }
    },
  };
  return worker as unknown as Worker;
}

function setup(content: string, fail = false) {
  const scroller = document.createElement("div");
  const root = document.createElement("div");
  scroller.append(root);
  document.body.append(scroller);
  const services = { resolveImage: vi.fn((src: string) => `asset://${src}`), onOpenLink: vi.fn() };
  const onWordCount = vi.fn();
  const opening = createReader({ services, root, scroller, content, onWordCount, createWorker: () => fakeWorker(fail) });
  return { opening, root, scroller, services, onWordCount };
}

const DOC = "# Intro\n\nSee [the web](https://example.com), [a file](notes/other.md) and [below](#intro-2).\n\n![pic](img/a.png)\n\n# Intro\n\n- [x] done\n\nThe word needle, and NEEDLE again.";

test("a worker that fails before the document rejects and leaves nothing behind", async () => {
  const { opening, root } = setup(DOC, true);
  await expect(opening).rejects.toThrow("cannot page");
  expect(root.children).toHaveLength(0);
});

test("the first page is shown sanitised; images resolve; task boxes are disabled; links go where they may", async () => {
  const { opening, root, services, onWordCount } = setup(DOC);
  const reader = await opening;
  const article = root.querySelector("article.reader-document")!;
  expect(article.getAttribute("aria-label")).toBe("文档阅读");
  await until(() => expect(root.querySelector("img")?.getAttribute("src")).toBe("asset://img/a.png"));
  expect(services.resolveImage).toHaveBeenCalledWith("img/a.png");
  expect((root.querySelector("input") as HTMLInputElement).disabled).toBe(true);
  await until(() => expect(onWordCount).toHaveBeenCalledWith(42));
  expect(reader.getWordCount()).toBe(42);

  const click = (text: string) => {
    const link = [...root.querySelectorAll("a")].find((a) => a.textContent === text)!;
    const event = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(event);
    return event.defaultPrevented;
  };
  expect(click("the web")).toBe(true);
  expect(services.onOpenLink).toHaveBeenCalledWith("https://example.com");
  expect(click("a file")).toBe(true);
  expect(services.onOpenLink).toHaveBeenCalledTimes(1);
  expect(reader.headings().map((h) => h.id)).toEqual(["intro", "intro-2"]);
  await reader.destroy();
  expect(root.children).toHaveLength(0);
});

test("search counts over the pages and marks the current occurrence; an empty query clears it", async () => {
  const { opening, root } = setup(DOC);
  const reader = await opening;
  expect(await reader.find.set("needle")).toEqual({ count: 2, index: 0 });
  await until(() => expect(root.querySelector("mark.reader-match")?.textContent).toBe("needle"));
  expect(reader.find.go(1)).toEqual({ count: 2, index: 1 });
  await until(() => expect(root.querySelector("mark.reader-match")?.textContent).toBe("NEEDLE"));
  expect(root.querySelectorAll("mark.reader-match")).toHaveLength(1);
  expect(reader.find.go(1)).toEqual({ count: 2, index: 0 });
  expect(await reader.find.set("")).toEqual({ count: 0, index: -1 });
  expect(root.querySelectorAll("mark.reader-match")).toHaveLength(0);
  // The text of marks went back into the paragraph unchanged.
  expect(root.textContent).toContain("The word needle, and NEEDLE again.");
  await reader.destroy();
});

test("the handle: the text it opened with, a reader position, and nothing after destroy", async () => {
  const { opening } = setup(DOC);
  const reader = await opening;
  expect(reader.kind).toBe("reader");
  expect(reader.getMarkdown()).toBe(DOC);
  expect(reader.matches(DOC)).toBe(true);
  expect(reader.matches(DOC + " ")).toBe(false);
  expect(reader.getPosition()).toMatchObject({ mode: "reader", offset: 0, inset: 0, progress: 0, heading: "Intro" });
  await reader.destroy();
  expect(await reader.find.set("needle")).toEqual({ count: 0, index: -1 });
});

test("the first text in the pane is announced in the task that puts it there, before the document is paged", async () => {
  const scroller = document.createElement("div");
  const root = document.createElement("div");
  scroller.append(root);
  document.body.append(scroller);
  const real = fakeWorker();
  let open: ((m: { type: string }) => void) | undefined;
  const worker = Object.assign(Object.create(real) as Worker, {
    postMessage(message: { type: string }) {
      if (message.type !== "open") return real.postMessage(message);
      setTimeout(() => worker.onmessage?.({ data: { type: "lead", html: "<h1>Lead text</h1>" } } as MessageEvent), 0);
      open = () => real.postMessage(message);
    },
  });
  real.onmessage = (e) => worker.onmessage?.(e);
  const seen: (string | null)[] = [];
  const opening = createReader({
    services: { resolveImage: vi.fn(), onOpenLink: vi.fn() },
    root,
    scroller,
    content: DOC,
    createWorker: () => worker,
    onShown: () => seen.push(root.textContent),
  });
  await until(() => expect(seen).toEqual(["Lead text"]));
  open!({ type: "open" });
  const reader = await opening;
  expect(seen).toHaveLength(1);
  await reader.destroy();
});
