// A fake shell that keeps files, drafts, history and its own idea of the active
// tab, so a write lands in the file of whichever tab the shell has active, as
// in the real dispatcher; and fake editors whose text the tests type into.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { vi } from "vitest";
import type { DocumentPayload, DocumentStatus, HistorySnapshot, ShellBridge } from "../../src/bridge";
import { createDocuments, type Documents, type DocumentsSetup } from "../../src/documents";
import type { DocumentsHost } from "../../src/documents/context";
import type { DocPosition, DocumentEditor, EditorFactory, EditorFactoryOptions } from "../../src/documents/editor";
import { findFrameElements } from "../../src/frame";
import type { Components } from "../../src/main";
import { createUiState, type EditorMode, type UiState } from "../../src/ui-state";

const html = readFileSync(resolve(__dirname, "../../index.html"), "utf8");

export function loadSkeleton() {
  document.documentElement.className = "";
  document.documentElement.innerHTML = new DOMParser().parseFromString(html, "text/html").documentElement.innerHTML;
}

export function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every pending promise callback run (timers untouched). */
export async function settle(rounds = 20) {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}

// ---- the shell ---------------------------------------------------------------

export interface Call {
  name: string;
  args: unknown[];
  /** The tab the shell had active when the call arrived. */
  tab: string | null;
}

export function fakeShell(initialFiles: Record<string, string> = {}) {
  const files = new Map(Object.entries(initialFiles));
  const calls: Call[] = [];
  let active: string | null = null;
  const tabPaths = new Map<string | null, string | null>();
  const tabDrafts = new Map<string | null, string | null>();
  const drafts = new Map<string, string>();
  const history: string[] = [];
  let draftCounter = 0;
  /** What check_document answers. */
  const answers: { check: DocumentStatus } = { check: { status: "unchanged" } };
  const read = (path: string, tabId?: string | null): DocumentPayload => {
    const content = files.get(path);
    if (content === undefined) throw "文件或文件夹不存在";
    if (tabId) active = tabId;
    tabPaths.set(active, path);
    return { path, bytes: new TextEncoder().encode(content).length, content, position: null, rewritten: false };
  };

  const gates = new Map<string, Promise<void>>();
  const scripted = new Map<string, { answer?: unknown; error?: unknown; keep: boolean }[]>();
  const record = (name: string, ...args: unknown[]) => calls.push({ name, args, tab: active });
  // A scripted answer replaces the command's effect; a held command takes
  // effect at once but answers only when released. Both are recorded.
  const fn = <A extends unknown[], R>(name: string, impl: (...args: A) => R | Promise<R>) =>
    vi.fn(async (...args: A): Promise<R> => {
      record(name, ...args);
      const script = scripted.get(name)?.[0];
      if (script && !script.keep) scripted.get(name)!.shift();
      const result = script ? (script.error !== undefined ? Promise.reject(script.error) : (script.answer as R)) : impl(...args);
      const gate = gates.get(name);
      if (gate) await gate;
      return result;
    });
  const script = (name: string, entry: { answer?: unknown; error?: unknown; keep: boolean }) => {
    scripted.set(name, [...(scripted.get(name) ?? []), entry]);
  };

  const bridge = {
    activateTab: fn("activate_tab", (id: string) => {
      active = id;
      return null;
    }),
    closeTab: fn("close_tab", (id: string, deleteDraft?: boolean) => {
      const draft = tabDrafts.get(id);
      if (deleteDraft && draft) drafts.delete(draft);
      tabPaths.delete(id);
      tabDrafts.delete(id);
      if (active === id) active = null;
      return null;
    }),
    readDocument: fn("read_document", (path: string, tabId?: string | null): DocumentPayload => read(path, tabId)),
    reloadDocument: fn("read_document", (path: string, tabId?: string | null): DocumentPayload => read(path, tabId)),
    writeDocument: fn("write_document", (content: string, force?: boolean): DocumentStatus => {
      void force;
      const path = tabPaths.get(active);
      if (!path) throw "文档还没有保存位置";
      files.set(path, content);
      return { status: "saved" };
    }),
    checkDocument: fn("check_document", (): DocumentStatus => answers.check),
    saveAs: fn("save_as", (content: string): DocumentPayload | null => {
      void content;
      return null;
    }),
    draftWrite: fn("draft_write", (content: string) => {
      let id = tabDrafts.get(active) ?? null;
      if (!id) {
        draftCounter += 1;
        id = `draft-${draftCounter}`;
        tabDrafts.set(active, id);
      }
      drafts.set(id, content);
      return id;
    }),
    draftDelete: fn("draft_delete", () => {
      const id = tabDrafts.get(active);
      if (id) drafts.delete(id);
      tabDrafts.set(active, null);
      return null;
    }),
    historySave: fn("history_save", (content: string) => {
      history.push(content);
      return null;
    }),
    historyLatest: fn("history_latest", (): HistorySnapshot | null => {
      const content = history[history.length - 1];
      return content === undefined ? null : { content, savedAt: 1 };
    }),
    setCloseGuard: fn("set_close_guard", (guard: boolean) => {
      void guard;
      return null;
    }),
    closeWindow: fn("close_window", () => null),
    cancelQuit: fn("cancel_quit", () => null),
    setTitle: fn("set_title", (title: string) => {
      void title;
      return null;
    }),
    confirm: fn("confirm", (title: string, message: string, ok: string) => {
      void [title, message, ok];
      return true;
    }),
    confirmCloseDraft: fn("confirm_close_draft", (): "save" | "discard" | "cancel" => "cancel"),
    setRoot: fn("set_root", (path: string | null) => {
      void path;
      return null;
    }),
    pickFolder: fn("pick_folder", (): string | null => null),
    pickDocuments: fn("pick_documents", (): string[] => []),
    createDocument: fn("create_document", (dir: string) => `${dir}/未命名.md`),
    renamePath: fn("rename_path", (path: string, name: string) => path.replace(/[^/]+$/, name)),
    rememberPosition: fn("remember_position", (path: string, position: unknown) => {
      void [path, position];
      return null;
    }),
    setSetting: fn("set_setting", (key: string, value: unknown) => {
      void [key, value];
      return null;
    }),
    newWindow: fn("new_window", () => null),
    openUrl: fn("open_url", (url: string) => {
      void url;
      return null;
    }),
  };

  return {
    bridge: bridge as unknown as ShellBridge & typeof bridge,
    files,
    answers,
    drafts,
    history,
    calls,
    /** The calls of one command, in order. */
    named: (name: string) => calls.filter((c) => c.name === name),
    get active() {
      return active;
    },
    /** The next call of the command answers this instead of doing its work. */
    answerOnce: (name: string, answer: unknown) => script(name, { answer, keep: false }),
    /** Every call of the command from now on answers this. */
    answerAlways: (name: string, answer: unknown) => script(name, { answer, keep: true }),
    /** The next call of the command fails with this text. */
    failOnce: (name: string, error: string) => script(name, { error, keep: false }),
    /** Every call of the command from now on fails with this text. */
    failAlways: (name: string, error: string) => script(name, { error, keep: true }),
    /** Holds the answers of a command until the returned function is called. */
    hold(name: string): () => void {
      let release!: () => void;
      gates.set(name, new Promise<void>((r) => (release = r)));
      return () => {
        gates.delete(name);
        release();
      };
    },
  };
}

export type FakeShell = ReturnType<typeof fakeShell>;

// ---- editors -----------------------------------------------------------------

interface Node {
  text: string;
}

export interface FakeEditor extends DocumentEditor {
  readonly text: string;
  readonly options: EditorFactoryOptions;
  readonly destroyed: boolean;
  readonly positions: unknown[];
  /** Positions set ("position") and keys typed by `typeKey`, in order. */
  readonly log: string[];
  type(text: string): void;
}

/** Serialising waits for this while it is set, so a test can act in the middle of a save. */
export const serializeGate: { current: Promise<void> | null } = { current: null };

export function fakeEditorFactory(kind: EditorMode, made: FakeEditor[]): EditorFactory {
  return async (options) => {
    let node: Node = { text: options.content };
    const past: Node[] = [];
    let destroyed = false;
    const positions: unknown[] = [];
    const log: string[] = [];
    const editor: FakeEditor = {
      kind: options.readonly && kind !== "rich" ? "reader" : kind,
      options,
      positions,
      log,
      get text() {
        return node.text;
      },
      get destroyed() {
        return destroyed;
      },
      type(text: string) {
        past.push(node);
        node = { text };
        options.onChange?.();
      },
      isEmpty: () => node.text.trim() === "",
      getWordCount: () => node.text.length,
      focus: () => {},
      getMarkdown: () => node.text,
      getMarkdownAsync: async (snapshot) => {
        const taken = (snapshot as Node | undefined) ?? node;
        if (serializeGate.current) await serializeGate.current;
        return taken.text;
      },
      snapshot: () => node,
      matches: (snapshot) => snapshot === node || (snapshot as Node | null)?.text === node.text,
      setMarkdown: (markdown) => {
        node = { text: markdown };
      },
      command: (name) => {
        if (name !== "undo") return;
        const before = past.pop();
        if (!before) return;
        node = before;
        options.onChange?.();
      },
      getPosition: (): DocPosition => ({ mode: kind, anchor: node.text.length, scrollTop: 0 }),
      setPosition: (position) => {
        positions.push(position);
        log.push("position");
      },
      // A held key goes in at the end: the fake has no caret of its own.
      typeKey: ({ key }) => {
        log.push(key);
        editor.type(node.text + key);
      },
      destroy: () => {
        destroyed = true;
      },
    };
    made.push(editor);
    return editor;
  };
}

// ---- the component -------------------------------------------------------------

export interface Setup {
  docs: Documents;
  state: UiState;
  shell: FakeShell;
  toasts: string[];
  made: FakeEditor[];
  components: Components;
  closeRequests: number;
  /** The mounted editor. */
  editor(): FakeEditor;
  chip(): { text: string; hidden: boolean; title: string | null };
  banner(): { hidden: boolean; message: string; buttons: string[] };
  click(label: string): void;
}

export async function setup(
  options: { files?: Record<string, string>; components?: Components; setup?: Partial<DocumentsSetup>; frame?: DocumentsHost["frame"] } = {},
): Promise<Setup> {
  loadSkeleton();
  serializeGate.current = null;
  const state = createUiState();
  const shell = fakeShell(options.files);
  // The page tells the shell about its first tab at start.
  await shell.bridge.activateTab(state.tabs[0].id);
  shell.calls.length = 0;
  const toasts: string[] = [];
  const made: FakeEditor[] = [];
  const components: Components = options.components ?? {};
  const result = { closeRequests: 0 } as Setup;
  const docs = createDocuments(
    {
      doc: document,
      state,
      elements: findFrameElements(document),
      frame: options.frame ?? { refreshEmptyState: () => {}, hideEmptyState: () => {} },
      bridge: shell.bridge,
      toast: (text) => void toasts.push(text),
      components,
    },
    {
      editors: {
        rich: fakeEditorFactory("rich", made),
        source: fakeEditorFactory("source", made),
        reader: fakeEditorFactory("reader", made),
      },
      requestWindowClose: async () => {
        result.closeRequests += 1;
      },
      ...options.setup,
    },
  );
  await docs.mountEditor("");
  const bannerEl = document.getElementById("banner")!;
  const chipEl = document.getElementById("save-status")!;
  return Object.assign(result, {
    docs,
    state,
    shell,
    toasts,
    made,
    components,
    editor: () => state.editor as FakeEditor,
    chip: () => ({
      text: chipEl.querySelector(".text")!.textContent ?? "",
      hidden: chipEl.hidden,
      title: chipEl.getAttribute("title"),
    }),
    banner: () => ({
      hidden: bannerEl.hidden,
      message: bannerEl.querySelector(".message")!.textContent ?? "",
      buttons: [...bannerEl.querySelectorAll(".buttons button")].map((b) => b.textContent ?? ""),
    }),
    click: (label: string) => {
      const button = [...bannerEl.querySelectorAll<HTMLButtonElement>(".buttons button")].find((b) => b.textContent === label);
      if (!button || bannerEl.hidden) throw new Error(`no banner button ${label}`);
      button.click();
    },
  });
}
