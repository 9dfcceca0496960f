import { afterEach, describe, expect, it, vi } from "vitest";
import * as pageApi from "../src/shell-api";
import { createShellApi, type EventSourceLike, type HostEnv, type ReplyLike, type ShellEventSink } from "../src/shell-api";

function reply(status: number, text: string): ReplyLike {
  return { status, ok: status >= 200 && status < 300, statusText: "", text: async () => text };
}

interface Request {
  url: string;
  method?: string;
  headers: Record<string, string>;
  body: unknown;
}

class FakeSource implements EventSourceLike {
  readyState = 0;
  private readonly listeners = new Map<string, ((ev: MessageEvent) => void)[]>();
  constructor(readonly url: string) {}
  addEventListener(type: string, listener: (ev: MessageEvent) => void): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  close(): void {
    this.readyState = 2;
  }
  count(type: string): number {
    return this.listeners.get(type)?.length ?? 0;
  }
  fire(type: string, data = ""): void {
    if (type === "open") this.readyState = 1;
    for (const l of this.listeners.get(type) ?? []) l({ data } as MessageEvent);
  }
}

function host(protocol: string, search: string, answer: (req: Request) => Promise<ReplyLike> | ReplyLike = () => reply(200, "null")) {
  const requests: Request[] = [];
  const sources: FakeSource[] = [];
  const global: { __nwShell?: ShellEventSink } = {};
  const env: HostEnv = {
    location: { protocol, search },
    fetch: async (url, init) => {
      const req = { url, method: init.method, headers: init.headers as Record<string, string>, body: init.body };
      requests.push(req);
      return answer(req);
    },
    global,
    openEventSource: (url) => {
      const s = new FakeSource(url);
      sources.push(s);
      return s;
    },
  };
  return { api: createShellApi(env), requests, sources, global };
}

const BROWSER = "?window=doc-2&token=t0k";

describe("transport selection", () => {
  it.each([
    ["http:", BROWSER, "browser", "/ipc/list_dir"],
    ["http:", "?token=t0k", "desktop", "ipc://localhost/list_dir"],
    ["tolva:", BROWSER, "desktop", "ipc://localhost/list_dir"],
    ["https:", BROWSER, "desktop", "ipc://localhost/list_dir"],
  ])("%s %s is the %s host", async (protocol, search, kind, url) => {
    const { api, requests, global } = host(protocol, search);
    expect(api.host).toBe(kind);
    await api.invoke("list_dir", { path: "/d" });
    expect(requests[0].url).toBe(url);
    // Only the desktop shell delivers events through the page-global sink.
    expect(global.__nwShell !== undefined).toBe(kind === "desktop");
  });
});

describe("command requests", () => {
  it("posts JSON arguments, and an empty object when there are none", async () => {
    const { api, requests } = host("tolva:", "");
    await api.invoke("read_document", { path: "/d/a.md", tabId: undefined });
    await api.invoke("window_init");
    expect(requests.map((r) => [r.method, r.body, r.headers])).toStrictEqual([
      ["POST", '{"path":"/d/a.md"}', { "content-type": "application/json" }],
      ["POST", "{}", { "content-type": "application/json" }],
    ]);
  });

  it("posts bytes as the raw body with the command's headers", async () => {
    const { api, requests } = host("tolva:", "");
    const bytes = new Uint8Array([1, 2, 3]);
    await api.invoke("export_image", bytes, { headers: { "x-file-name": "a%20b.png", "x-parts": "2" } });
    expect(requests[0].body).toBe(bytes);
    expect(requests[0].headers).toStrictEqual({
      "content-type": "application/octet-stream",
      "x-file-name": "a%20b.png",
      "x-parts": "2",
    });
  });

  it("identifies the browser page on every call, whatever the caller's headers say", async () => {
    const { api, requests } = host("http:", BROWSER);
    await api.invoke("save_image", new Uint8Array([9]), { headers: { "x-file-name": "p.png", "x-tolva-token": "forged" } });
    expect(requests[0].url).toBe("/ipc/save_image");
    expect(requests[0].headers).toStrictEqual({
      "content-type": "application/octet-stream",
      "x-file-name": "p.png",
      "x-tolva-token": "t0k",
      "x-tolva-window": "doc-2",
    });
  });

  it.each([
    ["a JSON answer", reply(200, '{"kind":"empty"}'), { resolves: { kind: "empty" } }],
    ["a null answer", reply(200, "null"), { resolves: null }],
    ["the shell's error text", reply(400, JSON.stringify("无法读取文件：权限不足")), { rejects: "无法读取文件：权限不足" }],
    ["an unknown command", reply(400, JSON.stringify("Command nope not found")), { rejects: "Command nope not found" }],
    ["an unknown window label", reply(404, "unknown window doc-9"), { rejects: "unknown window doc-9" }],
    ["a 400 body that is not a JSON string", reply(400, "oops"), { rejects: "oops" }],
    ["an empty failure", reply(500, ""), { rejects: "HTTP 500" }],
    ["an unreadable answer", reply(200, "{"), { rejectsString: true }],
  ] as const)("settles %s", async (_label, answer, outcome) => {
    const { api } = host("tolva:", "", () => answer);
    const result = api.invoke("x").then(
      (value) => ({ value }),
      (error: unknown) => ({ error }),
    );
    if ("resolves" in outcome) expect(await result).toStrictEqual({ value: outcome.resolves });
    else if ("rejects" in outcome) expect(await result).toStrictEqual({ error: outcome.rejects });
    else expect(typeof ((await result) as { error: unknown }).error).toBe("string");
  });

  it("rejects with a plain string when the request itself fails", async () => {
    const { api } = host("tolva:", "", () => Promise.reject(new TypeError("Load failed")));
    await expect(api.invoke("list_dir", { path: "/" })).rejects.toBe("Load failed");
  });
});

describe("window operations", () => {
  it.each([
    ["minimize", "minimize"],
    ["toggleMaximize", "toggle_maximize"],
    ["close", "close"],
    ["isMaximized", "is_maximized"],
    ["isFullscreen", "is_fullscreen"],
    ["startDragging", "start_dragging"],
    ["appVersion", "app_version"],
  ] as const)("%s asks the shell for %s on either host", async (method, op) => {
    const desktop = host("tolva:", "", () => reply(200, "true"));
    const browser = host("http:", BROWSER, () => reply(200, "true"));
    await expect(desktop.api[method]()).resolves.toBe(true);
    await browser.api[method]();
    expect(desktop.requests[0].url).toBe("ipc://localhost/__window/" + op);
    expect(browser.requests[0].url).toBe("/ipc/__window/" + op);
    expect(browser.requests[0].headers["x-tolva-window"]).toBe("doc-2");
  });

  it("knows the browser page's label without asking", async () => {
    const { api, requests } = host("http:", BROWSER);
    await expect(api.currentLabel()).resolves.toBe("doc-2");
    expect(requests).toHaveLength(0);
  });

  it("asks the desktop shell for the label once, but again after a failure", async () => {
    let fail = true;
    const { api, requests } = host("tolva:", "", () => (fail ? reply(400, '"busy"') : reply(200, '"doc-7"')));
    await expect(api.currentLabel()).rejects.toBe("busy");
    fail = false;
    await expect(api.currentLabel()).resolves.toBe("doc-7");
    await expect(api.currentLabel()).resolves.toBe("doc-7");
    expect(requests.map((r) => r.url)).toStrictEqual(["ipc://localhost/__window/label", "ipc://localhost/__window/label"]);
  });
});

describe("file URLs", () => {
  it.each([
    ["tolva:", "", "asset://localhost/%2Fhome%2Fa%20b%2F%E5%9B%BE%23.png"],
    ["http:", BROWSER, "/asset/%2Fhome%2Fa%20b%2F%E5%9B%BE%23.png?window=doc-2&token=t0k"],
  ])("%s%s encodes the whole path as one component", (protocol, search, url) => {
    expect(host(protocol, search).api.convertFileSrc("/home/a b/图#.png")).toBe(url);
  });
});

describe("desktop events", () => {
  it("delivers the payload alone until unlistened", async () => {
    const { api, global } = host("tolva:", "");
    const handler = vi.fn();
    const unlisten = await api.listen("fs-changed", handler);
    global.__nwShell!.dispatch("fs-changed", { path: "/d" });
    global.__nwShell!.dispatch("menu", "x");
    unlisten();
    global.__nwShell!.dispatch("fs-changed", { path: "/e" });
    expect(handler.mock.calls).toStrictEqual([[{ path: "/d" }]]);
  });

  it("keeps each registration separate and survives a throwing handler", async () => {
    const { api, global } = host("tolva:", "");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const handler = vi.fn();
    await api.listen("menu", () => {
      throw new Error("broken");
    });
    const first = await api.listen("menu", handler);
    await api.listen("menu", handler);
    first();
    first();
    global.__nwShell!.dispatch("menu", "about");
    expect(handler.mock.calls).toStrictEqual([["about"]]);
    expect(error).toHaveBeenCalledTimes(1);
    error.mockRestore();
  });

  it("turns the shell's window notifications into resize and focus callbacks", async () => {
    const { api, global } = host("tolva:", "");
    const resized = vi.fn();
    const focus = vi.fn();
    await api.onResized(resized);
    const stopFocus = await api.onFocusChanged(focus);
    global.__nwShell!.dispatch("__window-resized", { width: 800, height: 600 });
    global.__nwShell!.dispatch("__window-focus", false);
    global.__nwShell!.dispatch("__window-focus", true);
    stopFocus();
    global.__nwShell!.dispatch("__window-focus", false);
    expect(resized).toHaveBeenCalledTimes(1);
    expect(focus.mock.calls).toStrictEqual([[false], [true]]);
  });
});

describe("browser events", () => {
  it("opens one stream for the window and resolves listen once it is open", async () => {
    const { api, sources } = host("http:", BROWSER);
    let live = false;
    const handler = vi.fn();
    const subscribed = api.listen("open-path", handler).then((u) => ((live = true), u));
    await Promise.resolve();
    expect(live).toBe(false);
    expect(sources.map((s) => s.url)).toStrictEqual(["/events?window=doc-2&token=t0k"]);
    sources[0].fire("open");
    const unlisten = await subscribed;

    await api.listen("open-path", handler);
    await api.listen("menu", () => {});
    expect(sources).toHaveLength(1);
    expect(sources[0].count("open-path")).toBe(1);

    sources[0].fire("open-path", JSON.stringify("/d/a.md"));
    unlisten();
    sources[0].fire("open-path", JSON.stringify("/d/b.md"));
    expect(handler.mock.calls).toStrictEqual([["/d/a.md"], ["/d/a.md"], ["/d/b.md"]]);
  });

  it("rejects with a string when the stream is refused", async () => {
    const { api, sources } = host("http:", BROWSER);
    const refused = api.listen("menu", () => {});
    sources[0].readyState = 2;
    sources[0].fire("error");
    await expect(refused).rejects.toBe("event stream closed");
  });

  it("reopens a stream that closed, keeping the handlers it had", async () => {
    const { api, sources } = host("http:", BROWSER);
    const kept = vi.fn();
    const first = api.listen("fs-changed", kept);
    sources[0].fire("open");
    await first;
    sources[0].readyState = 2;
    sources[0].fire("error");

    const again = api.listen("menu", () => {});
    expect(sources).toHaveLength(2);
    sources[1].fire("open");
    await again;
    sources[1].fire("fs-changed", '{"kind":"any"}');
    expect(kept.mock.calls).toStrictEqual([[{ kind: "any" }]]);
  });

  it("waits through a reconnect instead of failing", async () => {
    const { api, sources } = host("http:", BROWSER);
    const pending = api.listen("menu", () => {});
    sources[0].fire("error"); // readyState stays CONNECTING: the browser retries
    sources[0].fire("open");
    await expect(pending).resolves.toBeTypeOf("function");
  });
});

describe("the page's own instance", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("registers the desktop sink on window and uses the global fetch", async () => {
    // The test page is http://localhost with no window query: the desktop host.
    expect(pageApi.shellApi.host).toBe("desktop");
    const handler = vi.fn();
    const unlisten = await pageApi.listen("close-requested", handler);
    window.__nwShell!.dispatch("close-requested", { quitting: true });
    unlisten();
    expect(handler.mock.calls).toStrictEqual([[{ quitting: true }]]);

    const fetch = vi.fn(async () => reply(200, '"4.2.3"'));
    vi.stubGlobal("fetch", fetch);
    await expect(pageApi.appVersion()).resolves.toBe("4.2.3");
    expect(fetch).toHaveBeenCalledWith("ipc://localhost/__window/app_version", expect.objectContaining({ method: "POST" }));
  });
});
