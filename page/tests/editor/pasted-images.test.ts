// Pictures pasted or dropped as HTML: the engine hands a clipboard image over
// as an <img> with a blob: address of the page, which must never reach the
// file. Each picture goes through the window's `uploadImage` (assets/ beside a
// saved document, a data URL in an untitled one), in the rich editor and in
// the source editor alike.
import { TextSelection } from "@milkdown/kit/prose/state";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { createImageResolver } from "../../src/documents/images";
import { embeddedSources, loadImage } from "../../src/editor/pasted-images";
import { createSourceEditor, type SourceEditor } from "../../src/source/source-editor";
import { createUiState } from "../../src/ui-state";
import { asLatin1, clipboard, stubClipboardEvents, TestClipboardEvent, TestDataTransfer, TestDragEvent } from "./clipboard";
import { endOfText, mountEach, stubBrowserApis } from "./mount";
import { until } from "../until";

/** What the engine made of a clipboard image: bytes behind a blob: address of the page. */
const SHOT = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 7, 7]);
const BLOB = "blob:tolva://localhost/6f1e0c2a";
const GONE = "blob:tolva://localhost/revoked";
const SHOT_DATA = "data:image/png;base64," + Buffer.from(SHOT).toString("base64");

beforeAll(() => {
  stubClipboardEvents();
  vi.stubGlobal("fetch", async (url: string) => {
    if (url === BLOB) return new Response(SHOT, { headers: { "content-type": "image/png" } });
    throw new TypeError("Load failed");
  });
});
afterAll(() => vi.unstubAllGlobals());
afterEach(() => vi.restoreAllMocks());

function windowImages(docPath: string | null) {
  const state = createUiState();
  state.doc.path = docPath;
  const stored: { name: string; bytes: number[] }[] = [];
  const bridge = {
    allowImage: vi.fn(async (path: string) => path),
    imageDataUrl: vi.fn(async () => ""),
    importImage: vi.fn(async () => ""),
    saveImage: vi.fn(async (name: string, bytes: Uint8Array) => {
      stored.push({ name, bytes: [...bytes] });
      return `assets/stored-${stored.length}.png`;
    }),
    pickImage: vi.fn(async () => null),
    fetchRemoteImage: vi.fn(async () => Promise.reject("none")),
    fileURL: (path: string) => "asset://localhost/" + encodeURIComponent(path),
  };
  const images = createImageResolver({ bridge, state, toast: () => {} });
  return { stored, bridge, images };
}

/**
 * What the desktop engine does with a clipboard image: a paste event with no
 * data at all, then the picture pasted natively, as an <img> with a blob:
 * address, into the element the editor set out off screen to take it, unless
 * the event was prevented (jsdom cannot focus an editable element, so that
 * element is found by its place).
 */
function enginePaste(target: HTMLElement, html = `<img src="${BLOB}">`, types: string[] = []) {
  const event = clipboard({});
  Object.defineProperty(event.clipboardData, "types", { value: types });
  target.dispatchEvent(event);
  // A prevented paste is not the engine's to do.
  if (event.defaultPrevented) return;
  const into = [...document.querySelectorAll<HTMLElement>("div")].find((el) => el.style.left === "-10000px");
  if (!into) throw new Error("nothing took the native paste");
  into.innerHTML = html;
}

const spareFile = (bytes: number[]) => new File([new Uint8Array(bytes)], "image.png", { type: "image/png" });

/** Resolves when told: an upload still running while the user goes on. */
function heldUpload() {
  let release!: () => void;
  const gate = new Promise<void>((resolve) => (release = resolve));
  const upload = vi.fn(async () => {
    await gate;
    return "assets/held.png";
  });
  return { upload, release };
}

describe("pictures pasted into the rich editor", () => {
  const mount = mountEach();

  async function pasteAtEnd(content: string, event: Event, docPath: string | null = "/docs/a.md") {
    const w = windowImages(docPath);
    const m = await mount(content, { uploadImage: w.images.uploadImage, resolveImage: w.images.resolveImage });
    const { view } = m.handle;
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, endOfText(m, content))));
    view.dom.dispatchEvent(event);
    // Every paste here changes the text, and one that stores pictures marks its place until they are in.
    await until(() => {
      expect(m.handle.getMarkdown()).not.toBe(`${content}\n`);
      expect(m.root.querySelector(".image-uploading")).toBeNull();
    });
    return { ...w, m, markdown: m.handle.getMarkdown() };
  }

  it("stores a clipboard image (a blob: of the page) beside a saved document", async () => {
    vi.spyOn(Date, "now").mockReturnValue(1700000000123);
    // The engine also lists the picture as a file; the blob's own bytes are what is stored.
    const r = await pasteAtEnd("正文", clipboard({ "text/html": `<meta charset="utf-8"><img src="${BLOB}">` }, [spareFile([1])]));
    expect(r.stored).toEqual([{ name: "图片-1700000000123.png", bytes: [...SHOT] }]);
    expect(r.markdown).toBe("正文![](assets/stored-1.png)\n");
    expect(r.m.root.querySelector(".image-uploading")).toBeNull();
    expect(r.m.onChange).toHaveBeenCalled();
  });

  it("stores a clipboard image the engine pastes natively", async () => {
    const w = windowImages("/docs/a.md");
    const m = await mount("正文", { uploadImage: w.images.uploadImage });
    const { view } = m.handle;
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, endOfText(m, "正文"))));
    enginePaste(view.dom);
    await until(() => expect(m.handle.getMarkdown()).toBe("正文![](assets/stored-1.png)\n"));
    expect(w.stored.map((s) => s.bytes)).toEqual([[...SHOT]]);
  });

  it("draws a clipboard image pasted alone on its line as a picture block at once, as the file will show it", async () => {
    const w = windowImages("/docs/a.md");
    const m = await mount("", { uploadImage: w.images.uploadImage });
    enginePaste(m.handle.view.dom);
    await until(() => expect(m.handle.getMarkdown()).toBe("![](assets/stored-1.png)\n"));
    expect(m.handle.view.state.doc.firstChild?.type.name).toBe("image-block");
  });

  it("embeds a clipboard image as a data URL in an untitled document", async () => {
    const r = await pasteAtEnd("正文", clipboard({ "text/html": `<img src="${BLOB}">` }), null);
    expect(r.bridge.saveImage).not.toHaveBeenCalled();
    expect(r.markdown).toBe(`正文![](${SHOT_DATA})\n`);
  });

  it.each([
    {
      name: "a data: image amid text is stored, the text kept",
      html: "<p>前<img src=\"data:image/png;base64,AAEC\">后</p>",
      stored: [[0, 1, 2]],
      markdown: "正文前![](assets/stored-1.png)后\n",
    },
    {
      name: "an unreadable blob takes the file that came with it",
      html: `<img src="${GONE}">`,
      files: [spareFile([5, 6])],
      stored: [[5, 6]],
      markdown: "正文![](assets/stored-1.png)\n",
    },
    {
      name: "an unreadable blob with nothing in its place is left out, never written",
      html: `<p>文字<img src="${GONE}"></p>`,
      stored: [],
      markdown: "正文文字\n",
    },
    {
      name: "one picture twice is stored once",
      html: `<img src="${BLOB}"><img src="${BLOB}">`,
      stored: [[...SHOT]],
      markdown: "正文![](assets/stored-1.png)![](assets/stored-1.png)\n",
    },
    {
      name: "a web image is pasted as before",
      html: '<img src="https://example.com/a.png">',
      stored: [],
      markdown: "正文![](https://example.com/a.png)\n",
    },
  ])("$name", async ({ html, files, stored, markdown }) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const r = await pasteAtEnd("正文", clipboard({ "text/html": html }, files));
    expect(r.stored.map((s) => s.bytes)).toEqual(stored);
    expect(r.markdown).toBe(markdown);
  });

  it("puts the picture where it was pasted, over the selection, after edits made while it was stored", async () => {
    const held = heldUpload();
    const m = await mount("甲乙丙", { uploadImage: held.upload });
    const { view } = m.handle;
    // "乙" selected: the picture replaces it.
    const at = endOfText(m, "甲");
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, at, at + 1)));
    view.dom.dispatchEvent(clipboard({ "text/html": `<img src="${BLOB}">` }));
    await until(() => expect(held.upload).toHaveBeenCalled());
    expect(m.root.querySelector(".image-uploading")).not.toBeNull();
    // Typed at the start meanwhile: nothing has gone in yet, and the place moves with the text.
    view.dispatch(view.state.tr.insertText("新", at - 1));
    expect(m.handle.getMarkdown()).toBe("新甲乙丙\n");
    held.release();
    await until(() => expect(m.handle.getMarkdown()).toBe("新甲![](assets/held.png)丙\n"));
    expect(m.root.querySelector(".image-uploading")).toBeNull();
  });

  it("stores a picture dropped as HTML from another program", async () => {
    const w = windowImages("/docs/a.md");
    const m = await mount("正文", { uploadImage: w.images.uploadImage });
    const drop = new TestDragEvent("drop", {
      bubbles: true,
      cancelable: true,
      dataTransfer: new TestDataTransfer({ "text/html": '<img src="data:image/png;base64,AAEC">' }),
    });
    m.handle.view.dom.dispatchEvent(drop);
    await until(() => expect(m.handle.getMarkdown()).toContain("![](assets/stored-1.png)"));
    expect(drop.defaultPrevented).toBe(true);
    expect(w.stored.map((s) => s.bytes)).toEqual([[0, 1, 2]]);
    expect(m.handle.getMarkdown()).not.toContain("data:");
    // The drop line hides on a 30 ms timer of its own, which the editor must outlive. Timers run in the order they
    // fall due, so one of the same length set after it runs after it, however late both come.
    await new Promise((resolve) => setTimeout(resolve, 30));
  });
});

describe("pictures pasted into the source editor", () => {
  const mounted: SourceEditor[] = [];
  afterEach(async () => {
    for (const editor of mounted.splice(0)) await editor.destroy();
  });

  function mountSource(content: string, uploadImage: (file: File) => Promise<string>, caret = content.length) {
    stubBrowserApis();
    const root = document.createElement("div");
    document.body.append(root);
    const editor = createSourceEditor({ root, scroller: root, content, uploadImage });
    mounted.push(editor);
    editor.view.dispatch({ selection: { anchor: caret } });
    return editor;
  }

  it.each([
    { name: "a clipboard image beside a saved document", docPath: "/docs/a.md", html: `<img src="${BLOB}">`, link: "assets/stored-1.png" },
    { name: "a clipboard image in an untitled document", docPath: null, html: `<img src="${BLOB}">`, link: SHOT_DATA },
    { name: "an image file alone", docPath: "/docs/a.md", files: [spareFile([...SHOT])], link: "assets/stored-1.png" },
  ])("$name goes in as a link at the caret", async ({ docPath, html, files, link }) => {
    const w = windowImages(docPath);
    const editor = mountSource("前\n后", w.images.uploadImage, 1);
    const event = clipboard(html ? { "text/html": html } : {}, files);
    editor.view.contentDOM.dispatchEvent(event);
    await until(() => expect(editor.getMarkdown()).toBe(`前![](${link})\n后`));
    expect(event.defaultPrevented).toBe(true);
    expect(editor.view.state.selection.main.head).toBe(1 + `![](${link})`.length);
    expect(w.stored.map((s) => s.bytes)).toEqual(docPath ? [[...SHOT]] : []);
  });

  it("stores a clipboard image the engine pastes natively, and takes text pasted that way as text", async () => {
    const w = windowImages("/docs/a.md");
    const editor = mountSource("前\n后", w.images.uploadImage, 1);
    enginePaste(editor.view.contentDOM);
    await until(() => expect(editor.getMarkdown()).toBe("前![](assets/stored-1.png)\n后"));
    expect(w.stored.map((s) => s.bytes)).toEqual([[...SHOT]]);
    enginePaste(editor.view.contentDOM, "<b>粗</b>体");
    await until(() => expect(editor.getMarkdown()).toBe("前![](assets/stored-1.png)粗体\n后"));
    expect([...document.querySelectorAll<HTMLElement>("div")].filter((el) => el.style.left === "-10000px")).toEqual([]);
  });

  it("pastes text as text when the clipboard has text too", async () => {
    const upload = vi.fn(async () => "assets/x.png");
    const editor = mountSource("", upload);
    const event = clipboard({ "text/plain": "文字", "text/html": `<img src="${BLOB}">` }, [spareFile([1])]);
    editor.view.contentDOM.dispatchEvent(event);
    // Taken as a picture, the text would never read as pasted.
    await until(() => expect(editor.getMarkdown()).toBe("文字"));
    expect(upload).not.toHaveBeenCalled();
  });

  it.each([
    {
      name: "text the engine lists under no type (a terminal's UTF8_STRING)",
      data: { "text/plain": "UTF8 paste 文字\n\t缩进" },
      types: [],
      text: "UTF8 paste 文字\n\t缩进",
    },
    {
      name: "UTF-8 offered as Latin-1 (text/plain without a charset)",
      data: { "text/plain": asLatin1("文字  ok") },
      text: "文字  ok",
    },
    {
      name: "HTML alone, as the text it shows",
      data: { "text/html": "<p>第一段</p><p>第二  段<br>下一行</p><ul><li>甲</li><li>乙</li></ul><table><tr><td>1</td><td>2</td></tr></table><pre>  a\n  b</pre>" },
      text: "第一段\n\n第二 段\n下一行\n\n甲\n乙\n1\t2\n  a\n  b",
    },
    {
      name: "HTML with text and pictures, each picture at its place",
      data: { "text/html": `<p>前<img src="${BLOB}">后</p><img src="https://example.com/a b.png" alt="[图]">` },
      text: "前![](assets/stored-1.png)后\n\n![\\[图\\]](<https://example.com/a b.png>)",
      stored: [[...SHOT]],
    },
    {
      name: "HTML text with an image file that came along: the text, then the picture",
      data: { "text/html": "<span>说明文字</span>" },
      files: [spareFile([...SHOT])],
      text: "说明文字\n![](assets/stored-1.png)",
      stored: [[...SHOT]],
    },
  ])("$name", async ({ data, types, text, files, stored = [] }) => {
    const w = windowImages("/docs/a.md");
    const editor = mountSource("前\n后", w.images.uploadImage, 1);
    const transfer = new TestDataTransfer(data, files);
    if (types) Object.defineProperty(transfer, "types", { value: types });
    editor.view.contentDOM.dispatchEvent(new TestClipboardEvent("paste", { bubbles: true, cancelable: true, clipboardData: transfer }));
    await until(() => expect(editor.getMarkdown()).toBe(`前${text}\n后`));
    expect(editor.view.state.selection.main.head).toBe(1 + text.length);
    expect(w.stored.map((s) => s.bytes)).toEqual(stored);
  });

  it("keeps the text a natively pasted picture came with", async () => {
    const w = windowImages("/docs/a.md");
    const editor = mountSource("", w.images.uploadImage);
    enginePaste(editor.view.contentDOM, `文字 <img src="${BLOB}"> 在后`);
    await until(() => expect(editor.getMarkdown()).toBe("文字 ![](assets/stored-1.png) 在后"));
  });

  it("lets the engine paste text it lists a type for yet hands nothing over (TEXT)", async () => {
    const editor = mountSource("前", vi.fn());
    enginePaste(editor.view.contentDOM, "TEXT  text\n\tkept", ["text/plain"]);
    await until(() => expect(editor.getMarkdown()).toBe("前TEXT  text\n\tkept"));
  });

  it("inserts where the caret was, after text typed before it meanwhile", async () => {
    const held = heldUpload();
    const editor = mountSource("甲乙", held.upload, 1);
    editor.view.contentDOM.dispatchEvent(clipboard({ "text/html": `<img src="${BLOB}">` }));
    await until(() => expect(held.upload).toHaveBeenCalled());
    editor.view.dispatch({ changes: { from: 0, insert: "新" } });
    expect(editor.getMarkdown()).toBe("新甲乙");
    held.release();
    await until(() => expect(editor.getMarkdown()).toBe("新甲![](assets/held.png)乙"));
  });
});

describe("embedded image addresses", () => {
  it("finds blob: and data: images only, each once", () => {
    const html = `<p><img src=" ${BLOB} "><img src="data:image/gif;base64,R0lG"><img src="assets/a.png"><img src="${BLOB}"><img src="https://x/y.png"></p>`;
    expect(embeddedSources(html, document)).toEqual([BLOB, "data:image/gif;base64,R0lG"]);
  });

  it.each([
    ["data:image/png;base64,AAEC", "image/png", [0, 1, 2]],
    ["data:image/svg+xml;charset=utf-8,%3Csvg%2F%3E", "image/svg+xml", [...Buffer.from("<svg/>")]],
  ])("reads %s", async (src, type, bytes) => {
    const blob = await loadImage(src);
    expect(blob.type).toBe(type);
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual(bytes);
  });
});
