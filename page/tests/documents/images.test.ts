import { describe, expect, it, vi } from "vitest";
import { createImageResolver, REMOTE_PLACEHOLDER, sourceToPath, type ImageBridge } from "../../src/documents/images";
import { createUiState, type UiState } from "../../src/ui-state";
import { deferred, setup } from "./harness";

const assetUrl = (path: string) => "asset://localhost/" + encodeURIComponent(path);
const NOT_FOUND = "Command fetch_remote_image not found";

/** A shell that serves every image except those named "missing…", under a canonical path of its own. */
function fakeBridge() {
  return {
    allowImage: vi.fn(async (path: string): Promise<string | null> => (path.includes("missing") ? null : "/real" + path)),
    imageDataUrl: vi.fn(async (path: string) => "data:image/png;base64," + btoa(path)),
    importImage: vi.fn(async (path: string) => "assets/" + path.split("/").pop()),
    saveImage: vi.fn(async (name: string, _bytes: Uint8Array) => "assets/" + name),
    pickImage: vi.fn(async (): Promise<string | null> => "/pics/picked.png"),
    fetchRemoteImage: vi.fn(async (_url: string): Promise<string> => Promise.reject(NOT_FOUND)),
    fileURL: assetUrl,
  } satisfies ImageBridge;
}

function make(options: { path?: string | null; remote?: boolean } = {}) {
  const state: UiState = createUiState();
  state.doc.path = options.path === undefined ? "/docs/notes/a.md" : options.path;
  state.allowRemoteImages = options.remote ?? false;
  const bridge = fakeBridge();
  const toasts: string[] = [];
  const refresh = vi.fn();
  const images = createImageResolver({ bridge, state, toast: (t) => void toasts.push(t), refresh, now: () => 1_700_000_000_000 });
  return { state, bridge, toasts, refresh, images };
}

const png = (name: string) => new File([new Uint8Array([1, 2, 3])], name, { type: "image/png" });

describe("sourceToPath", () => {
  it.each([
    ["file:///home/u/My%20Pics/a.png", "/home/u/My Pics/a.png"],
    ["file://localhost/home/u/a.png", "/home/u/a.png"],
    ["FILE://localhost/C:/pics/a.png", "C:/pics/a.png"],
    ["file:///C:/pics/a.png", "C:/pics/a.png"],
    ["/D:/x.png", "D:/x.png"],
    ["  img/a.png?raw=1#top  ", "img/a.png"],
    ["img/a.png#x?y", "img/a.png"],
    ["#start.png", "#start.png"],
    // Each segment on its own: one bad escape does not spoil the others.
    ["a%20b/%E4%BD%A0%ZZ/%E5%9B%BE.png", "a b/%E4%BD%A0%ZZ/图.png"],
    ["C:\\pics\\a%20b.png", "C:\\pics\\a b.png"],
  ])("%j → %j", (source, path) => expect(sourceToPath(source)).toBe(path));
});

describe("resolveImage", () => {
  it.each([
    ["web image, remote off", "https://example.com/a.png", false, REMOTE_PLACEHOLDER],
    ["web image, remote on", " https://example.com/a.png ", true, "https://example.com/a.png"],
    ["any letter case", "HTTP://EXAMPLE.COM/A.PNG", false, REMOTE_PLACEHOLDER],
    ["protocol-relative, remote on", "//cdn.example.com/a.png", true, "https://cdn.example.com/a.png"],
    ["protocol-relative, remote off", "//cdn.example.com/a.png", false, REMOTE_PLACEHOLDER],
    ["data URL", "data:image/png;base64,AAAA", false, "data:image/png;base64,AAAA"],
    ["blob URL", "blob:http://127.0.0.1/1234", true, "blob:http://127.0.0.1/1234"],
    ["the page's own host", "http://localhost:1420/a.png", false, "http://localhost:1420/a.png"],
  ])("%s: stays with the page, the shell is not asked", async (_, source, remote, url) => {
    const { images, bridge } = make({ remote });
    expect(await images.resolveImage(source)).toBe(url);
    expect(bridge.allowImage).not.toHaveBeenCalled();
  });

  it.each([
    ["relative, normalised against the document's folder", "/docs/notes/a.md", "img/../pics/./b.png", "/docs/notes/pics/b.png"],
    ["relative, up a folder", "/docs/notes/a.md", "../shared/c.png", "/docs/shared/c.png"],
    ["a file: URL with encoded spaces", "/docs/notes/a.md", "file:///home/u/My%20Pics/d.png", "/home/u/My Pics/d.png"],
    ["a Windows path", "C:\\docs\\a.md", "C:\\pics\\e.png", "C:/pics/e.png"],
    ["a Windows document, relative image", "C:\\docs\\a.md", "assets\\f.png", "C:/docs/assets/f.png"],
    ["an absolute path in an untitled document", null, "/home/u/g.png", "/home/u/g.png"],
  ])("%s: asks the shell and shows the asset URL", async (_, docPath, source, asked) => {
    const { images, bridge } = make({ path: docPath });
    expect(await images.resolveImage(source)).toBe(assetUrl("/real" + asked));
    expect(bridge.allowImage.mock.calls).toEqual([[asked]]);
  });

  it("keeps a relative source of an untitled document as it is", async () => {
    const { images, bridge } = make({ path: null });
    expect(await images.resolveImage("img/a.png")).toBe("img/a.png");
    expect(bridge.allowImage).not.toHaveBeenCalled();
  });

  it("asks once for all callers of one image, and answers at once after that", async () => {
    const { images, bridge } = make();
    const answer = deferred<string | null>();
    bridge.allowImage.mockReturnValueOnce(answer.promise);
    const first = images.resolveImage("pics/a.png");
    const second = images.resolveImage("./pics/../pics/a.png");
    answer.resolve("/real/a.png");
    expect(await Promise.all([first, second])).toEqual([assetUrl("/real/a.png"), assetUrl("/real/a.png")]);
    expect(images.resolveImage("pics/a.png")).toBe(assetUrl("/real/a.png"));
    expect(bridge.allowImage).toHaveBeenCalledTimes(1);
  });

  it("shows a refused image by its own source and does not ask again", async () => {
    const { images, bridge } = make();
    expect(await images.resolveImage("missing.png")).toBe("missing.png");
    // Same file, other spelling: each caller gets its own source back.
    expect(await images.resolveImage("./missing.png")).toBe("./missing.png");
    expect(bridge.allowImage).toHaveBeenCalledTimes(1);
  });

  it("asks about a refused image again once the window's grants changed, a found one never", async () => {
    const { images, bridge } = make();
    bridge.allowImage.mockResolvedValueOnce(null);
    expect(await images.resolveImage("outside.png")).toBe("outside.png");
    expect(await images.resolveImage("pics/a.png")).toBe(assetUrl("/real/docs/notes/pics/a.png"));
    images.grantsChanged();
    expect(await images.resolveImage("outside.png")).toBe(assetUrl("/real/docs/notes/outside.png"));
    expect(images.resolveImage("pics/a.png")).toBe(assetUrl("/real/docs/notes/pics/a.png"));
    expect(bridge.allowImage.mock.calls).toEqual([["/docs/notes/outside.png"], ["/docs/notes/pics/a.png"], ["/docs/notes/outside.png"]]);
  });

  it("asks again after a failed question", async () => {
    const { images, bridge } = make();
    bridge.allowImage.mockRejectedValueOnce("busy");
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await images.resolveImage("pics/a.png")).toBe("pics/a.png");
    expect(await images.resolveImage("pics/a.png")).toBe(assetUrl("/real/docs/notes/pics/a.png"));
    expect(bridge.allowImage).toHaveBeenCalledTimes(2);
  });

  it("draws the placeholder as a 480 × 88 card with the notice", () => {
    const svg = decodeURIComponent(REMOTE_PLACEHOLDER.slice(REMOTE_PLACEHOLDER.indexOf(",") + 1));
    expect(REMOTE_PLACEHOLDER.startsWith("data:image/svg+xml")).toBe(true);
    const root = new DOMParser().parseFromString(svg, "image/svg+xml").documentElement;
    const attrs = (el: Element | null, names: string[]) => names.map((n) => el?.getAttribute(n));
    expect(attrs(root, ["width", "height"])).toEqual(["480", "88"]);
    expect(attrs(root.querySelector("rect"), ["width", "height", "rx", "fill"])).toEqual(["480", "88", "8", "#f4f5f7"]);
    const text = root.querySelector("text");
    expect(attrs(text, ["x", "y", "font-family", "font-size", "fill"])).toEqual(["24", "52", "sans-serif", "15", "#8a909c"]);
    expect(text?.textContent).toBe("网络图片未加载");
  });
});

describe("uploadImage", () => {
  it("embeds the image as a data URL in an untitled document", async () => {
    const { images, bridge } = make({ path: null });
    expect(await images.uploadImage(png("a.png"))).toBe("data:image/png;base64,AQID");
    expect(bridge.saveImage).not.toHaveBeenCalled();
  });

  it.each([
    ["its own name", "shot.png", "shot.png"],
    ["a generated name when it has none", "", "图片-1700000000000.png"],
  ])("stores the bytes beside a saved document under %s", async (_, name, stored) => {
    const { images, bridge } = make();
    expect(await images.uploadImage(png(name))).toBe("assets/" + stored);
    expect(bridge.saveImage).toHaveBeenCalledWith(stored, new Uint8Array([1, 2, 3]));
  });

  it("says why a store failed and lets the editor drop the image", async () => {
    const { images, bridge, toasts } = make();
    bridge.saveImage.mockRejectedValueOnce("文档位置无效");
    await expect(images.uploadImage(png("a.png"))).rejects.toBe("文档位置无效");
    expect(toasts).toEqual(["无法使用这张图片：文档位置无效"]);
  });

  it("shows a stored image whose link was missing before", async () => {
    const { images, bridge } = make();
    bridge.allowImage.mockResolvedValueOnce(null);
    expect(await images.resolveImage("assets/shot.png")).toBe("assets/shot.png");
    await images.uploadImage(png("shot.png"));
    expect(await images.resolveImage("assets/shot.png")).toBe(assetUrl("/real/docs/notes/assets/shot.png"));
  });
});

describe("pickImage", () => {
  const picks: [string, string | null, () => Promise<string | null>, string | null, number, string[]][] = [
    ["a cancelled pick", "/docs/a.md", async () => null, null, 0, []],
    ["an untitled document takes the picked path", null, async () => "/pics/p.png", "/pics/p.png", 0, []],
    ["a saved document imports it", "/docs/a.md", async () => "/pics/p.png", "assets/p.png", 1, []],
    ["a failed pick", "/docs/a.md", () => Promise.reject("对话框打不开"), null, 0, ["无法使用这张图片：对话框打不开"]],
  ];
  it.each(picks)("%s", async (_, path, pick, link, imports, toasts) => {
    const t = make({ path });
    t.bridge.pickImage.mockImplementationOnce(pick);
    expect(await t.images.pickImage()).toBe(link);
    expect(t.bridge.importImage).toHaveBeenCalledTimes(imports);
    expect(t.toasts).toEqual(toasts);
  });

  it("answers nothing and says why when the import fails", async () => {
    const { images, bridge, toasts } = make();
    bridge.importImage.mockRejectedValueOnce("不是图片文件");
    expect(await images.pickImage()).toBeNull();
    expect(toasts).toEqual(["无法使用这张图片：不是图片文件"]);
  });
});

describe("imageForExport", () => {
  it("embeds a local image that was never shown, read through its canonical path", async () => {
    const { images, bridge } = make();
    expect(await images.imageForExport("pics/a.png")).toBe("data:image/png;base64," + btoa("/real/docs/notes/pics/a.png"));
    expect(bridge.imageDataUrl).toHaveBeenCalledWith("/real/docs/notes/pics/a.png");
  });

  it("keeps the asset URL when the image cannot be read, and the source when it was refused", async () => {
    const { images, bridge } = make();
    bridge.imageDataUrl.mockRejectedValueOnce("图片太大，无法嵌入");
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await images.imageForExport("pics/big.png")).toBe(assetUrl("/real/docs/notes/pics/big.png"));
    expect(await images.imageForExport("pics/missing.png")).toBe("pics/missing.png");
    expect(await images.imageForExport("data:image/gif;base64,R0")).toBe("data:image/gif;base64,R0");
    expect(bridge.imageDataUrl).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["without permission: the placeholder", false, "https://example.com/a.png", undefined, REMOTE_PLACEHOLDER, []],
    ["fetched as data", true, "https://example.com/a.png", "data:image/png;base64,WEB", "data:image/png;base64,WEB", ["https://example.com/a.png"]],
    ["fetch unavailable: the address", true, "//cdn.example.com/a.png", undefined, "https://cdn.example.com/a.png", ["https://cdn.example.com/a.png"]],
  ])("web image %s", async (_, remote, source, fetched, url, asked) => {
    const { images, bridge } = make({ remote });
    vi.spyOn(console, "error").mockImplementation(() => {});
    if (fetched) bridge.fetchRemoteImage.mockResolvedValueOnce(fetched);
    expect(await images.imageForExport(source)).toBe(url);
    expect(bridge.fetchRemoteImage.mock.calls.map((c) => c[0])).toEqual(asked);
  });
});

describe("refreshImages", () => {
  it("re-renders the editors and asks again only for images that were missing", async () => {
    const { images, bridge, refresh } = make();
    await images.resolveImage("pics/a.png");
    await images.resolveImage("missing.png");
    await images.refreshImages();
    expect(refresh).toHaveBeenCalledTimes(1);
    await images.resolveImage("pics/a.png");
    await images.resolveImage("missing.png");
    expect(bridge.allowImage.mock.calls.map((c) => c[0])).toEqual(["/docs/notes/pics/a.png", "/docs/notes/missing.png", "/docs/notes/missing.png"]);
  });
});

describe("the editors' image services", () => {
  it("come from the window's resolver unless the page supplies its own", async () => {
    const t = await setup({ files: { "/n/a.md": "![](p.png)" } });
    const allowImage = vi.fn(async (path: string) => path);
    Object.assign(t.shell.bridge, { allowImage, fileURL: assetUrl });
    await t.docs.openPath("/n/a.md");
    const services = t.editor().options.services;
    expect(await services.resolveImage("p.png")).toBe(assetUrl("/n/p.png"));
    expect(services.pickImage).toBe(t.docs.images.pickImage);

    const own = vi.fn((source: string) => "own:" + source);
    const u = await setup({ setup: { services: { resolveImage: own } } });
    expect(u.editor().options.services.resolveImage("p.png")).toBe("own:p.png");
    expect(u.editor().options.services.uploadImage).toBe(u.docs.images.uploadImage);
  });

  it("refreshes a split preview as well as the editor", async () => {
    const t = await setup({ files: { "/n/a.md": "![](https://example.com/a.png)" } });
    await t.docs.openPath("/n/a.md");
    await t.docs.switchMode("split");
    const preview = t.state.preview as { refreshImages?: () => void };
    expect(preview).not.toBeNull();
    preview.refreshImages = vi.fn();
    await t.docs.images.refreshImages();
    expect(preview.refreshImages).toHaveBeenCalledTimes(1);
  });
});
