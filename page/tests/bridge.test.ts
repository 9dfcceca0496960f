import { afterEach, describe, expect, it, vi } from "vitest";
import bridge, { BRIDGE_COMMANDS, createShellBridge, type BridgeApi, type ShellBridge } from "../src/bridge";
import { createShellApi, type HostEnv, type ShellEventSink } from "../src/shell-api";

// Every command name the shell's dispatcher knows, as the shell's table lists them.
const SHELL_COMMANDS = [
  "window_init", "set_title", "set_close_guard", "cancel_quit", "close_window", "remember_position",
  "set_setting", "get_setting", "test_report", "confirm_close_draft", "confirm", "pick_documents", "pick_folder",
  "pick_image", "open_in_new_window", "native_action", "new_window", "open_url", "reveal",
  "read_document", "write_document", "check_document", "close_tab", "activate_tab", "save_as",
  "draft_write", "draft_delete", "history_save", "history_latest", "list_dir", "list_documents",
  "set_root", "create_document", "rename_path", "image_data_url", "allow_image", "import_image",
  "save_image", "pin_file", "unpin_file", "relink_pinned", "list_pinned", "ai_available", "ai_status",
  "ai_configure", "ai_rewrite", "ai_cancel", "ai_complete", "ai_label", "ai_models", "ai_test",
  "voice_start", "voice_cancel", "voice_stop", "voice_status", "voice_configure", "voice_test",
  "open_from_url", "fetch_remote_image", "export_html", "export_docx", "export_image", "print_page",
  "check_update", "update_status", "download_update", "update_cancel", "restart_to_update",
];

interface Sent {
  name: string;
  // JSON bodies are kept as the shell would read them (after serialisation), so
  // an undefined value shows up as a missing key, exactly as on the wire.
  body: unknown;
  headers: Record<string, string> | undefined;
}

function recordingApi(answer: () => Promise<unknown> = () => Promise.resolve(null)) {
  const sent: Sent[] = [];
  const api: BridgeApi = {
    invoke: <T>(name: string, args?: Record<string, unknown> | Uint8Array, options?: { headers?: Record<string, string> }) => {
      const body = args instanceof Uint8Array ? args : JSON.parse(JSON.stringify(args ?? {}));
      sent.push({ name, body, headers: options?.headers });
      return answer() as Promise<T>;
    },
    listen: () => Promise.resolve(() => {}),
    convertFileSrc: (path) => "converted:" + path,
  };
  return { api, sent };
}

const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47]);
const docx = new Uint8Array([0x50, 0x4b, 3, 4]);
const strip = new Uint8Array([1, 2, 3, 4, 5, 6]);

type Case = [label: string, call: (b: ShellBridge) => Promise<unknown>, command: string, body: unknown, headers?: Record<string, string>];

// One row per method (plus the presence and default edge cases), so a changed
// key, a lost default or a key sent empty shows up as a failing row.
const CASES: Case[] = [
  ["init", (b) => b.init(), "window_init", {}],
  ["activateTab", (b) => b.activateTab("t1"), "activate_tab", { tabId: "t1" }],
  ["closeTab defaults deleteDraft to false", (b) => b.closeTab("t1"), "close_tab", { tabId: "t1", deleteDraft: false }],
  ["closeTab", (b) => b.closeTab("t1", true), "close_tab", { tabId: "t1", deleteDraft: true }],
  ["readDocument with a tab id", (b) => b.readDocument("/d/a.md", "t2"), "read_document", { path: "/d/a.md", tabId: "t2" }],
  ["readDocument with only a path", (b) => b.readDocument("/d/a.md"), "read_document", { path: "/d/a.md" }],
  ["readDocument with an empty tab id", (b) => b.readDocument("/d/a.md", ""), "read_document", { path: "/d/a.md" }],
  ["readDocument with a null tab id", (b) => b.readDocument("/d/a.md", null), "read_document", { path: "/d/a.md" }],
  ["reloadDocument says it is a reload", (b) => b.reloadDocument("/d/a.md", "t2"), "read_document", { path: "/d/a.md", tabId: "t2", reload: true }],
  ["writeDocument defaults force to false", (b) => b.writeDocument("# hi"), "write_document", { content: "# hi", force: false }],
  ["writeDocument forced", (b) => b.writeDocument("# hi", true), "write_document", { content: "# hi", force: true }],
  ["checkDocument", (b) => b.checkDocument(), "check_document", {}],
  ["saveAs", (b) => b.saveAs("text"), "save_as", { content: "text" }],
  ["saveImage encodes blanks and Chinese", (b) => b.saveImage("截图 1.png", png), "save_image", png, { "x-file-name": "%E6%88%AA%E5%9B%BE%201.png" }],
  ["saveImage encodes URL delimiters", (b) => b.saveImage("a/b?c#d%&.png", png), "save_image", png, { "x-file-name": "a%2Fb%3Fc%23d%25%26.png" }],
  ["importImage", (b) => b.importImage("/p/x.png"), "import_image", { path: "/p/x.png" }],
  ["allowImage", (b) => b.allowImage("/p/x.png"), "allow_image", { path: "/p/x.png" }],
  ["imageDataUrl", (b) => b.imageDataUrl("/p/x.png"), "image_data_url", { path: "/p/x.png" }],
  ["listDir", (b) => b.listDir("/d"), "list_dir", { path: "/d" }],
  ["listDocuments", (b) => b.listDocuments("/d"), "list_documents", { root: "/d" }],
  ["setRoot", (b) => b.setRoot("/d"), "set_root", { path: "/d" }],
  ["setRoot null clears", (b) => b.setRoot(null), "set_root", { path: null }],
  ["createDocument", (b) => b.createDocument("/d"), "create_document", { dir: "/d" }],
  ["renamePath", (b) => b.renamePath("/d/a.md", "b.md"), "rename_path", { path: "/d/a.md", name: "b.md" }],
  ["listPinned", (b) => b.listPinned(), "list_pinned", {}],
  ["pinFile", (b) => b.pinFile("/d/a.md"), "pin_file", { path: "/d/a.md" }],
  ["unpinFile", (b) => b.unpinFile("/d/a.md"), "unpin_file", { path: "/d/a.md" }],
  ["relinkPinned", (b) => b.relinkPinned("/old.md", "/new.md"), "relink_pinned", { from: "/old.md", to: "/new.md" }],
  ["draftWrite", (b) => b.draftWrite("draft"), "draft_write", { content: "draft" }],
  ["draftDelete", (b) => b.draftDelete(), "draft_delete", {}],
  ["historySave", (b) => b.historySave("snap"), "history_save", { content: "snap" }],
  ["historyLatest", (b) => b.historyLatest(), "history_latest", {}],
  ["setCloseGuard", (b) => b.setCloseGuard(true), "set_close_guard", { guard: true }],
  ["closeWindow", (b) => b.closeWindow(), "close_window", {}],
  ["cancelQuit", (b) => b.cancelQuit(), "cancel_quit", {}],
  ["setTitle", (b) => b.setTitle("a.md - NoteWisp"), "set_title", { title: "a.md - NoteWisp" }],
  ["confirmCloseDraft", (b) => b.confirmCloseDraft(), "confirm_close_draft", {}],
  ["confirm", (b) => b.confirm("删除", "确定？", "删除"), "confirm", { title: "删除", message: "确定？", ok: "删除" }],
  ["pickDocuments", (b) => b.pickDocuments(), "pick_documents", {}],
  ["pickFolder", (b) => b.pickFolder(), "pick_folder", {}],
  ["pickImage", (b) => b.pickImage(), "pick_image", {}],
  ["openInNewWindow with a mode", (b) => b.openInNewWindow("/d/a.md", "source"), "open_in_new_window", { path: "/d/a.md", mode: "source" }],
  ["openInNewWindow without a mode", (b) => b.openInNewWindow("/d/a.md"), "open_in_new_window", { path: "/d/a.md" }],
  ["newWindow", (b) => b.newWindow(), "new_window", {}],
  ["nativeAction", (b) => b.nativeAction("zoom-in"), "native_action", { id: "zoom-in" }],
  ["openUrl", (b) => b.openUrl("https://example.org"), "open_url", { url: "https://example.org" }],
  ["openFromUrl defaults allowHosts to []", (b) => b.openFromUrl("https://example.org/a"), "open_from_url", { url: "https://example.org/a", allowHosts: [] }],
  ["openFromUrl", (b) => b.openFromUrl("https://x.test/a", ["x.test"]), "open_from_url", { url: "https://x.test/a", allowHosts: ["x.test"] }],
  ["fetchRemoteImage", (b) => b.fetchRemoteImage("https://x.test/i.png"), "fetch_remote_image", { url: "https://x.test/i.png" }],
  ["reveal", (b) => b.reveal("/d/a.md"), "reveal", { path: "/d/a.md" }],
  ["print", (b) => b.print(), "print_page", {}],
  ["exportHtml", (b) => b.exportHtml("<p>x</p>", "a.html"), "export_html", { html: "<p>x</p>", name: "a.html" }],
  ["exportDocx", (b) => b.exportDocx(docx, "笔记 一.docx"), "export_docx", docx, { "x-file-name": "%E7%AC%94%E8%AE%B0%20%E4%B8%80.docx" }],
  ["exportImage", (b) => b.exportImage(strip, "长图.png", 12), "export_image", strip, { "x-file-name": "%E9%95%BF%E5%9B%BE.png", "x-parts": "12" }],
  ["rememberPosition", (b) => b.rememberPosition("/d/a.md", { mode: "source", anchor: 4, scrollTop: 10 }), "remember_position", { path: "/d/a.md", position: { mode: "source", anchor: 4, scrollTop: 10 } }],
  ["setSetting", (b) => b.setSetting("theme", "dark"), "set_setting", { key: "theme", value: "dark" }],
  ["setSetting null is sent as null", (b) => b.setSetting("sidebar", null), "set_setting", { key: "sidebar", value: null }],
  ["getSetting", (b) => b.getSetting!("tableWidths"), "get_setting", { key: "tableWidths" }],
  ["aiAvailable", (b) => b.aiAvailable(), "ai_available", {}],
  ["aiLabel with a request id", (b) => b.aiLabel(["a", "b"], "r1"), "ai_label", { lines: ["a", "b"], requestId: "r1" }],
  ["aiLabel with an empty request id", (b) => b.aiLabel(["a"], ""), "ai_label", { lines: ["a"] }],
  ["aiStatus", (b) => b.aiStatus(), "ai_status", {}],
  ["aiModels defaults to an empty object", (b) => b.aiModels(), "ai_models", {}],
  ["aiModels passes the options through", (b) => b.aiModels({ baseUrl: "https://ai.test/v1", apiKey: "k" }), "ai_models", { baseUrl: "https://ai.test/v1", apiKey: "k" }],
  ["aiConfigure passes the changes through", (b) => b.aiConfigure({ enabled: true, apiKey: "", custom: [{ label: "L", instruction: "I" }] }), "ai_configure", { enabled: true, apiKey: "", custom: [{ label: "L", instruction: "I" }] }],
  ["aiComplete", (b) => b.aiComplete("before", "after"), "ai_complete", { before: "before", after: "after" }],
  ["aiRewrite with only text and instruction", (b) => b.aiRewrite("t", "i"), "ai_rewrite", { text: "t", instruction: "i" }],
  ["aiRewrite light", (b) => b.aiRewrite("t", "i", undefined, true), "ai_rewrite", { text: "t", instruction: "i", light: true }],
  ["aiRewrite never sends light false or an empty id", (b) => b.aiRewrite("t", "i", "", false), "ai_rewrite", { text: "t", instruction: "i" }],
  ["aiRewrite with everything", (b) => b.aiRewrite("t", "i", "r9", true), "ai_rewrite", { text: "t", instruction: "i", requestId: "r9", light: true }],
  ["aiCancel", (b) => b.aiCancel("r9"), "ai_cancel", { requestId: "r9" }],
  ["aiTest", (b) => b.aiTest(), "ai_test", {}],
  ["voiceStatus", (b) => b.voiceStatus(), "voice_status", {}],
  ["voiceConfigure passes the changes through", (b) => b.voiceConfigure({ model: "m", apiKey: "" }), "voice_configure", { model: "m", apiKey: "" }],
  ["voiceStart", (b) => b.voiceStart(), "voice_start", {}],
  ["voiceStop", (b) => b.voiceStop(), "voice_stop", {}],
  ["voiceCancel", (b) => b.voiceCancel(), "voice_cancel", {}],
  ["voiceTest", (b) => b.voiceTest(), "voice_test", {}],
  ["checkUpdate", (b) => b.checkUpdate(true), "check_update", { automatic: true }],
  ["updateStatus", (b) => b.updateStatus(), "update_status", {}],
  ["downloadUpdate", (b) => b.downloadUpdate(), "download_update", {}],
  ["cancelUpdate", (b) => b.cancelUpdate(), "update_cancel", {}],
  ["restartToUpdate", (b) => b.restartToUpdate(), "restart_to_update", {}],
];

function methodOf(call: Case[1]): string {
  let name = "";
  const spy = new Proxy({} as ShellBridge, {
    get: (_t, key) => {
      name = String(key);
      return () => Promise.resolve(null);
    },
  });
  void call(spy);
  return name;
}

describe("ShellBridge commands", () => {
  it.each(CASES)("%s", async (_label, call, command, body, headers) => {
    const { api, sent } = recordingApi();
    await call(createShellBridge(api));
    expect(sent).toHaveLength(1);
    expect(sent[0].name).toBe(command);
    if (body instanceof Uint8Array) {
      // The raw body is the caller's bytes themselves, not a JSON rendering of them.
      expect(sent[0].body).toBe(body);
      expect(sent[0].headers).toStrictEqual(headers);
    } else {
      expect(sent[0].body).toStrictEqual(body);
      expect(sent[0].headers).toBeUndefined();
    }
  });

  it("covers every command method in the table above", () => {
    const { api } = recordingApi();
    const methods = Object.keys(createShellBridge(api)).filter((m) => m !== "fileURL" && m !== "on");
    expect(methods).toHaveLength(68);
    expect(new Set(CASES.map(([, call]) => methodOf(call)))).toStrictEqual(new Set(methods));
  });

  it("sends exactly the shell's commands except test_report", async () => {
    expect(SHELL_COMMANDS).toHaveLength(68);
    const expected = new Set(SHELL_COMMANDS.filter((c) => c !== "test_report"));
    expect(new Set(BRIDGE_COMMANDS)).toStrictEqual(expected);
    expect(BRIDGE_COMMANDS).toHaveLength(expected.size);

    const { api, sent } = recordingApi();
    const b = createShellBridge(api);
    for (const [, call] of CASES) await call(b);
    expect(new Set(sent.map((s) => s.name))).toStrictEqual(expected);
  });
});

describe("ShellBridge results and failures", () => {
  it("hands the shell's answer back unchanged", async () => {
    const status = { status: "conflict", reason: "changed" };
    const { api } = recordingApi(() => Promise.resolve(status));
    await expect(createShellBridge(api).writeDocument("x")).resolves.toBe(status);
  });

  it("lets a rejection reach the caller as the same plain string", async () => {
    const { api } = recordingApi(() => Promise.reject("文件不存在"));
    const err = await createShellBridge(api).readDocument("/gone.md").catch((e: unknown) => e);
    expect(err).toBe("文件不存在");
  });

  it("turns the shell's 400 reply into a plain string through the real transport", async () => {
    const env: HostEnv = {
      location: { protocol: "tolva:", search: "" },
      fetch: async () => ({
        status: 400,
        ok: false,
        statusText: "Bad Request",
        text: async () => JSON.stringify("invalid args `guard` for command `set_close_guard`: invalid type"),
      }),
      global: {},
      openEventSource: () => {
        throw new Error("desktop never opens an event stream");
      },
    };
    const err = await createShellBridge(createShellApi(env)).setCloseGuard(true).catch((e: unknown) => e);
    expect(err).toBe("invalid args `guard` for command `set_close_guard`: invalid type");
  });
});

describe("ShellBridge events and file URLs", () => {
  it("gives an on() handler the payload alone", async () => {
    const global: { __nwShell?: ShellEventSink } = {};
    const b = createShellBridge(
      createShellApi({
        location: { protocol: "tolva:", search: "" },
        fetch: () => Promise.reject(new Error("no commands here")),
        global,
        openEventSource: () => {
          throw new Error("unused");
        },
      }),
    );
    const handler = vi.fn();
    await b.on("close-requested", handler);
    global.__nwShell!.dispatch("close-requested", { quitting: true });
    global.__nwShell!.dispatch("open-path", "/d/other.md");
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler.mock.calls[0]).toStrictEqual([{ quitting: true }]);
  });

  it("makes file URLs through the shell's conversion", () => {
    const { api } = recordingApi();
    expect(createShellBridge(api).fileURL("/d/图 1.png")).toBe("converted:/d/图 1.png");
  });
});

describe("the page's bridge instance", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("sends through the real shell API", async () => {
    const fetch = vi.fn(async () => ({ status: 200, ok: true, statusText: "OK", text: async () => "true" }));
    vi.stubGlobal("fetch", fetch);
    await expect(bridge.aiAvailable()).resolves.toBe(true);
    expect(fetch).toHaveBeenCalledWith("ipc://localhost/ai_available", expect.objectContaining({ method: "POST", body: "{}" }));
  });
});
