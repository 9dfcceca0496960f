// Images in the real rich editor, driven through the window's resolver: a
// dropped image arrives as a synthetic paste and must be stored through
// `uploadImage`; the remote-image switch must reach images already shown.
import { NodeSelection, TextSelection } from "@milkdown/kit/prose/state";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { createImageResolver, REMOTE_PLACEHOLDER } from "../../src/documents/images";
import { pasteImagesIntoEditor } from "../../src/frame";
import { createUiState } from "../../src/ui-state";
import { endOfText, mountRich, unmount, until } from "./mount";

// jsdom has no clipboard or drag events; these carry just what the paste path reads.
class TestDataTransfer {
  private readonly list: File[] = [];
  readonly items = { add: (file: File) => void this.list.push(file) };
  get files(): FileList {
    const list = this.list;
    return Object.assign([...list], { item: (i: number) => list[i] ?? null }) as unknown as FileList;
  }
  get types() {
    return this.list.length > 0 ? ["Files"] : [];
  }
  getData() {
    return "";
  }
}
class TestClipboardEvent extends Event {
  readonly clipboardData: unknown;
  constructor(type: string, init: EventInit & { clipboardData?: unknown }) {
    super(type, init);
    this.clipboardData = init.clipboardData ?? null;
  }
}
class TestDragEvent extends Event {}

beforeAll(() => {
  vi.stubGlobal("DataTransfer", TestDataTransfer);
  vi.stubGlobal("ClipboardEvent", TestClipboardEvent);
  vi.stubGlobal("DragEvent", TestDragEvent);
});
afterAll(() => vi.unstubAllGlobals());

const PNG = "data:image/png;base64,iVBORw0KGgo=";

function resolverFor(docPath: string | null) {
  const state = createUiState();
  state.doc.path = docPath;
  const toasts: string[] = [];
  const bridge = {
    allowImage: vi.fn(async (path: string) => path),
    imageDataUrl: vi.fn(async () => PNG),
    importImage: vi.fn(async () => "assets/p.png"),
    saveImage: vi.fn(async (name: string) => (name === "bad.png" ? Promise.reject("图片数据无效") : "assets/" + name)),
    pickImage: vi.fn(async () => null),
    fetchRemoteImage: vi.fn(async () => Promise.reject("Command fetch_remote_image not found")),
    fileURL: (path: string) => "asset://localhost/" + encodeURIComponent(path),
  };
  const images = createImageResolver({ bridge, state, toast: (t) => void toasts.push(t) });
  return { state, bridge, toasts, images };
}

describe("images in the rich editor", () => {
  it("stores dropped images through uploadImage and inserts the links; a failed one is left out", async () => {
    const r = resolverFor("/docs/a.md");
    const m = await mountRich("正文", { uploadImage: r.images.uploadImage, resolveImage: r.images.resolveImage });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { view } = m.handle;
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, endOfText(m, "正文"))));

    const sent = pasteImagesIntoEditor(m.handle, [
      { data: PNG, name: "a.png" },
      { data: PNG, name: "bad.png" },
    ]);
    expect(sent).toBe(true);
    await until(() => expect(r.toasts).toHaveLength(1));
    await until(() => expect(m.handle.getMarkdown()).toContain("![](assets/a.png)"));

    expect(r.bridge.saveImage.mock.calls.map((c) => c[0])).toEqual(["a.png", "bad.png"]);
    const text = m.handle.getMarkdown();
    expect(text).toContain("正文");
    expect(text).toContain("![](assets/a.png)");
    expect(text).not.toContain("bad");
    expect(r.toasts).toEqual(["无法使用这张图片：图片数据无效"]);
    // Nothing of the upload is left behind in the view.
    expect(m.root.querySelector(".image-uploading")).toBeNull();
    expect(m.onChange).toHaveBeenCalled();
    await unmount(m);
  });

  it("embeds a dropped image as a data URL in an untitled document", async () => {
    const r = resolverFor(null);
    const m = await mountRich("", { uploadImage: r.images.uploadImage, resolveImage: r.images.resolveImage });
    pasteImagesIntoEditor(m.handle, [{ data: PNG, name: "a.png" }]);
    await until(() => expect(m.handle.getMarkdown()).toContain(`![](${PNG})`));
    expect(r.bridge.saveImage).not.toHaveBeenCalled();
    await unmount(m);
  });

  it("loads web images after the switch is turned on, without touching the document", async () => {
    const r = resolverFor("/docs/a.md");
    const content = "![](https://example.com/a.png)\n\n![](pics/b.png)\n";
    const m = await mountRich(content, { resolveImage: r.images.resolveImage });
    const sources = () => [...m.root.querySelectorAll("img")].map((img) => img.getAttribute("src"));
    const local = "asset://localhost/" + encodeURIComponent("/docs/pics/b.png");
    await until(() => expect(sources()).toEqual([REMOTE_PLACEHOLDER, local]));
    const before = m.handle.snapshot();

    r.state.allowRemoteImages = true;
    m.handle.refreshImages();
    await until(() => expect(sources()).toEqual(["https://example.com/a.png", local]));
    expect(m.handle.snapshot()).toBe(before);
    expect(m.onChange).not.toHaveBeenCalled();
    // The local image was asked for once, however often it was drawn.
    expect(r.bridge.allowImage).toHaveBeenCalledTimes(1);
    await unmount(m);
  });

  it("draws inline pictures with a source without a component app, each showing its latest address", async () => {
    const answers = new Map<string, (url: string) => void>();
    const resolveImage = vi.fn((src: string) => (src.startsWith("slow/") ? new Promise<string>((resolve) => answers.set(src, resolve)) : `asset://${src}`));
    const m = await mountRich("A badge ![the alt](pics/b.png \"its title\") in text.\n", { resolveImage });
    const { view } = m.handle;
    const box = () => m.root.querySelector<HTMLElement>(".milkdown-image-inline")!;
    const img = () => box().querySelector<HTMLImageElement>("img.image-inline")!;
    await until(() => expect(img().getAttribute("src")).toBe("asset://pics/b.png"));
    expect(box().hasAttribute("data-v-app")).toBe(false);
    expect([img().alt, img().title]).toEqual(["the alt", "its title"]);

    let at = -1;
    view.state.doc.descendants((node, pos) => {
      if (node.type.name === "image") at = pos;
    });
    view.dispatch(view.state.tr.setSelection(NodeSelection.create(view.state.doc, at)));
    expect(box().classList.contains("selected")).toBe(true);
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, 1)));
    expect(box().classList.contains("selected")).toBe(false);

    // An answer that comes after a later one's is not shown.
    view.dispatch(view.state.tr.setNodeAttribute(at, "src", "slow/one.png"));
    view.dispatch(view.state.tr.setNodeAttribute(at, "src", "slow/two.png"));
    answers.get("slow/two.png")!("asset://two");
    answers.get("slow/one.png")!("asset://one");
    await until(() => expect(img().getAttribute("src")).toBe("asset://two"));
    await new Promise((r) => setTimeout(r, 20));
    expect(img().getAttribute("src")).toBe("asset://two");

    // Without a source it is the kit's view again (its form asks for one).
    view.dispatch(view.state.tr.setNodeAttribute(at, "src", ""));
    await until(() => expect(box().hasAttribute("data-v-app")).toBe(true));
    await unmount(m);
  });
});
