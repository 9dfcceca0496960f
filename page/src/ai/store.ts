// The page's view of the AI service: the shell's status object, kept current
// and shared by every AI component, and the calls that go through the shell.
// The body class `ai-ready` follows whether a service is usable, so the style
// sheet can hide AI entries while there is none.
import type { AiChanges, AiModelsOptions, AiStatus, ShellBridge } from "../bridge";

export const TEXT = {
  notConfigured: "还没有配置 AI 服务",
  cancelled: "已取消",
} as const;

export const CHUNK_EVENT = "ai-rewrite-chunk";

export function defaultStatus(): AiStatus {
  return {
    mode: "none",
    enabled: true,
    builtin: false,
    direct: false,
    gateway: false,
    baseUrl: "",
    model: "",
    fastModel: "",
    reasoningEffort: "",
    hasKey: false,
    completion: false,
    custom: [],
  };
}

export interface RewriteOptions {
  onChunk?: (delta: string, text: string) => void;
  signal?: AbortSignal;
  light?: boolean;
}

export interface AiStore {
  readonly status: AiStatus;
  readonly available: boolean;
  readonly completionOn: boolean;
  refresh(): Promise<AiStatus>;
  configure(changes: AiChanges): Promise<AiStatus>;
  test(): Promise<string>;
  models(options?: AiModelsOptions): Promise<string[]>;
  complete(before: string, after: string): Promise<string>;
  rewrite(text: string, instruction: string, options?: RewriteOptions): Promise<string>;
  subscribe(listener: (status: AiStatus) => void): () => void;
}

type StoreBridge = Pick<
  ShellBridge,
  "aiStatus" | "aiConfigure" | "aiTest" | "aiModels" | "aiComplete" | "aiRewrite" | "aiCancel" | "on"
>;

export interface AiStoreOptions {
  bridge: StoreBridge;
  /** This window's label: the shell names chunk events "LABEL:requestId". */
  windowLabel?: () => Promise<string>;
  doc?: Document;
  now?: () => number;
}

const text = (value: unknown) => (typeof value === "string" ? value : value == null ? "" : String(value));

function asStatus(value: unknown): AiStatus | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Partial<AiStatus>;
  const base = defaultStatus();
  return {
    ...base,
    ...v,
    custom: Array.isArray(v.custom) ? v.custom : [],
  } as AiStatus;
}

export function createAiStore(options: AiStoreOptions): AiStore {
  const { bridge } = options;
  const doc = options.doc ?? (typeof document === "undefined" ? undefined : document);
  const now = options.now ?? Date.now;
  let status = defaultStatus();
  const listeners = new Set<(status: AiStatus) => void>();
  let counter = 0;
  let label: Promise<string> | null = null;
  const windowLabel = () => {
    if (!options.windowLabel) return Promise.resolve("");
    if (!label) {
      label = options.windowLabel().catch(() => {
        label = null;
        return "";
      });
    }
    return label;
  };

  const usable = (s: AiStatus) => s.mode !== undefined && (s.mode as string) !== "" && s.mode !== "none";

  function set(next: AiStatus) {
    status = next;
    doc?.body?.classList.toggle("ai-ready", usable(status));
    for (const listener of [...listeners]) {
      try {
        listener(status);
      } catch (e) {
        console.error("an AI status listener failed", e);
      }
    }
  }

  const store: AiStore = {
    get status() {
      return status;
    },
    get available() {
      return usable(status);
    },
    get completionOn() {
      return status.completion === true && usable(status);
    },
    async refresh() {
      let next = defaultStatus();
      try {
        next = asStatus(await bridge.aiStatus()) ?? next;
      } catch {
        // The default stands: no AI entries.
      }
      set(next);
      return status;
    },
    async configure(changes) {
      const reply = await bridge.aiConfigure(changes);
      set(asStatus(reply) ?? defaultStatus());
      return status;
    },
    test: () => bridge.aiTest(),
    async models(args) {
      const reply = await bridge.aiModels(args);
      return Array.isArray(reply) ? reply.map(String) : [];
    },
    async complete(before, after) {
      if (!usable(status) || before.trim() === "") return "";
      const reply = await bridge.aiComplete(before, after);
      return typeof reply === "string" ? reply : "";
    },
    async rewrite(source, instruction, opts = {}) {
      if (!usable(status)) throw TEXT.notConfigured;
      const { onChunk, signal } = opts;
      const id = onChunk || signal ? `rw-${++counter}-${now()}` : null;
      let onAbort: (() => void) | null = null;
      let unlisten: (() => void) | null = null;
      try {
        if (signal && id) {
          if (signal.aborted) {
            bridge.aiCancel(id).catch(() => {});
            throw TEXT.cancelled;
          }
          onAbort = () => void bridge.aiCancel(id).catch(() => {});
          signal.addEventListener("abort", onAbort);
        }
        if (onChunk && id) {
          const mine = new Set([id]);
          const prefix = await windowLabel();
          if (prefix) mine.add(`${prefix}:${id}`);
          unlisten = await bridge.on<{ id?: unknown; delta?: unknown; text?: unknown }>(CHUNK_EVENT, (payload) => {
            if (!payload || !mine.has(text(payload.id)) || signal?.aborted) return;
            onChunk(text(payload.delta), text(payload.text));
          });
          if (signal?.aborted) throw TEXT.cancelled;
        }
        const reply = await bridge.aiRewrite(source, instruction, id, opts.light === true);
        return typeof reply === "string" ? reply : "";
      } finally {
        if (signal && onAbort) signal.removeEventListener("abort", onAbort);
        unlisten?.();
      }
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return store;
}
