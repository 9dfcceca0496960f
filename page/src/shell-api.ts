// The page's view of the program that hosts it. This is the only module that
// knows whether the page runs inside the desktop shell (WebKitGTK, custom
// schemes) or the test-only browser host (loopback HTTP); everything else goes
// through ShellBridge, which sits on top of this.
//
// Both hosts speak the same command protocol: a POST per call, the arguments
// as JSON text or as raw bytes with headers, status 200 with the JSON answer,
// status 400 with the error text as a JSON string. Callers always see errors as
// plain strings, never Error objects, because the page shows them verbatim.

import { errorText } from "./errors";

export type InvokeArgs = Record<string, unknown> | Uint8Array;

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export type Unlisten = () => void;

export interface ShellApi {
  readonly host: "desktop" | "browser";
  invoke<T = unknown>(name: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T>;
  /** The handler gets the event's payload alone. Resolves once the subscription is live. */
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
  convertFileSrc(path: string): string;
  appVersion(): Promise<string>;
  currentLabel(): Promise<string>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  /** A close request: the shell runs it through the window's close guard. */
  close(): Promise<void>;
  isMaximized(): Promise<boolean>;
  isFullscreen(): Promise<boolean>;
  onResized(cb: () => void): Promise<Unlisten>;
  onFocusChanged(cb: (focused: boolean) => void): Promise<Unlisten>;
  startDragging(): Promise<void>;
}

/** What the desktop shell calls (through evaluated script) to deliver an event. */
export interface ShellEventSink {
  dispatch(event: string, payload: unknown): void;
}

export interface ReplyLike {
  readonly status: number;
  readonly ok: boolean;
  readonly statusText: string;
  text(): Promise<string>;
}

export interface EventSourceLike {
  readonly readyState: number;
  addEventListener(type: string, listener: (ev: MessageEvent) => void): void;
  close(): void;
}

/** Everything the API takes from its surroundings, so tests can supply each piece. */
export interface HostEnv {
  location: { protocol: string; search: string };
  fetch(url: string, init: RequestInit): Promise<ReplyLike>;
  /** Where the desktop event sink is registered (the page's window). */
  global: { __nwShell?: ShellEventSink };
  openEventSource(url: string): EventSourceLike;
}

declare global {
  interface Window {
    __nwShell?: ShellEventSink;
  }
}

const RESIZED_EVENT = "__window-resized";
const FOCUS_EVENT = "__window-focus";
const EVENT_SOURCE_CLOSED = 2;

// The shell's 400 body is the error text as a JSON string; anything else is
// shown as it came, so a misbehaving host still produces a readable message.
function rejectionText(status: number, statusText: string, body: string): string {
  if (status === 400) {
    try {
      const value: unknown = JSON.parse(body);
      if (typeof value === "string") return value;
    } catch {
      // fall through to the raw text
    }
  }
  if (body !== "") return body;
  return `HTTP ${status}${statusText ? " " + statusText : ""}`;
}

function requestBody(args: InvokeArgs | undefined): { body: BodyInit; contentType: string } {
  if (args instanceof Uint8Array) {
    // fetch refuses views of shared memory; a plain view goes through uncopied.
    const body = args.buffer instanceof ArrayBuffer ? (args as Uint8Array<ArrayBuffer>) : new Uint8Array(args);
    return { body, contentType: "application/octet-stream" };
  }
  return { body: JSON.stringify(args ?? {}), contentType: "application/json" };
}

interface Registration {
  handler: (payload: unknown) => void;
}

class ListenerRegistry {
  private readonly byEvent = new Map<string, Set<Registration>>();

  add(event: string, handler: (payload: unknown) => void): Unlisten {
    let set = this.byEvent.get(event);
    if (!set) {
      set = new Set();
      this.byEvent.set(event, set);
    }
    // One record per call, so the same function listened twice is removed once per unlisten.
    const reg: Registration = { handler };
    set.add(reg);
    return () => {
      const current = this.byEvent.get(event);
      if (!current) return;
      current.delete(reg);
      if (current.size === 0) this.byEvent.delete(event);
    };
  }

  events(): string[] {
    return [...this.byEvent.keys()];
  }

  emit(event: string, payload: unknown): void {
    const set = this.byEvent.get(event);
    if (!set) return;
    // Copy first: a handler may unlisten itself or others while we iterate.
    for (const reg of [...set]) {
      try {
        reg.handler(payload);
      } catch (e) {
        // One broken handler must not starve the others of the event.
        console.error(`handler for ${event} failed`, e);
      }
    }
  }
}

interface Transport {
  host: "desktop" | "browser";
  url(path: string): string;
  extraHeaders: Record<string, string>;
  subscribe(event: string): Promise<void>;
  fileSrc(path: string): string;
  label?: string;
}

function desktopTransport(env: HostEnv, registry: ListenerRegistry): Transport {
  env.global.__nwShell = {
    dispatch(event: string, payload: unknown) {
      registry.emit(event, payload);
    },
  };
  return {
    host: "desktop",
    url: (path) => "ipc://localhost/" + path,
    extraHeaders: {},
    // Events arrive through the sink registered above; nothing to open.
    subscribe: () => Promise.resolve(),
    fileSrc: (path) => "asset://localhost/" + encodeURIComponent(path),
  };
}

function browserTransport(env: HostEnv, registry: ListenerRegistry, label: string, token: string): Transport {
  let source: EventSourceLike | null = null;
  let opened: Promise<void> = Promise.resolve();
  let wired = new Set<string>();

  function wire(es: EventSourceLike, event: string): void {
    if (wired.has(event)) return;
    wired.add(event);
    es.addEventListener(event, (ev) => {
      let payload: unknown;
      try {
        payload = JSON.parse(ev.data);
      } catch (e) {
        console.error(`unreadable payload for ${event}`, e);
        return;
      }
      registry.emit(event, payload);
    });
  }

  // The first listen opens the stream and waits for it, so a subscription
  // promise that has resolved really will see the next event sent.
  function openSource(): EventSourceLike {
    const es = env.openEventSource(
      "/events?window=" + encodeURIComponent(label) + "&token=" + encodeURIComponent(token),
    );
    source = es;
    wired = new Set();
    opened = new Promise<void>((resolve, reject) => {
      es.addEventListener("open", () => resolve());
      es.addEventListener("error", () => {
        // A closed stream does not reconnect by itself (a refused token, a
        // server gone); the next listen opens a fresh one.
        if (es.readyState === EVENT_SOURCE_CLOSED) {
          if (source === es) source = null;
          reject("event stream closed");
        }
      });
    });
    // Handlers that outlived an earlier stream keep receiving on the new one.
    for (const event of registry.events()) wire(es, event);
    return es;
  }

  return {
    host: "browser",
    label,
    url: (path) => "/ipc/" + path,
    extraHeaders: { "x-tolva-token": token, "x-tolva-window": label },
    subscribe(event) {
      wire(source ?? openSource(), event);
      return opened;
    },
    // The host grants files per window, so the asking window travels along.
    fileSrc: (path) =>
      "/asset/" + encodeURIComponent(path) + "?window=" + encodeURIComponent(label) + "&token=" + encodeURIComponent(token),
  };
}

export function createShellApi(env: HostEnv): ShellApi {
  const registry = new ListenerRegistry();
  const query = new URLSearchParams(env.location.search);
  const browserLabel = query.get("window");
  const transport =
    env.location.protocol === "http:" && browserLabel !== null
      ? browserTransport(env, registry, browserLabel, query.get("token") ?? "")
      : desktopTransport(env, registry);

  async function post(path: string, args?: InvokeArgs, options?: InvokeOptions): Promise<unknown> {
    try {
      const { body, contentType } = requestBody(args);
      // The caller's headers go first so they cannot displace the body's type
      // or the host's identification.
      const headers: Record<string, string> = {
        ...options?.headers,
        "content-type": contentType,
        ...transport.extraHeaders,
      };
      const reply = await env.fetch(transport.url(path), { method: "POST", headers, body });
      const text = await reply.text();
      if (!reply.ok) throw rejectionText(reply.status, reply.statusText, text);
      return text === "" ? null : JSON.parse(text);
    } catch (e) {
      throw errorText(e);
    }
  }

  const windowOp = <T>(op: string) => () => post("__window/" + op) as Promise<T>;

  async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    const unlisten = registry.add(event, handler as (payload: unknown) => void);
    try {
      await transport.subscribe(event);
    } catch (e) {
      unlisten();
      throw errorText(e);
    }
    return unlisten;
  }

  let labelQuery: Promise<string> | null = null;

  return {
    host: transport.host,
    invoke: <T>(name: string, args?: InvokeArgs, options?: InvokeOptions) =>
      post(encodeURIComponent(name), args, options) as Promise<T>,
    listen,
    convertFileSrc: (path) => transport.fileSrc(path),
    appVersion: windowOp<string>("app_version"),
    currentLabel() {
      if (transport.label !== undefined) return Promise.resolve(transport.label);
      // The label never changes, so one answer serves the page's lifetime; a
      // failed query is not cached so a later call can try again.
      if (!labelQuery) {
        labelQuery = post("__window/label") as Promise<string>;
        labelQuery.catch(() => {
          labelQuery = null;
        });
      }
      return labelQuery;
    },
    minimize: windowOp<void>("minimize"),
    toggleMaximize: windowOp<void>("toggle_maximize"),
    close: windowOp<void>("close"),
    isMaximized: windowOp<boolean>("is_maximized"),
    isFullscreen: windowOp<boolean>("is_fullscreen"),
    startDragging: windowOp<void>("start_dragging"),
    onResized: (cb) => listen(RESIZED_EVENT, () => cb()),
    onFocusChanged: (cb) => listen<unknown>(FOCUS_EVENT, (focused) => cb(focused === true)),
  };
}

function pageEnv(): HostEnv {
  return {
    location: window.location,
    // Looked up per call so a test's stubbed fetch is the one used.
    fetch: (url, init) => globalThis.fetch(url, init),
    global: window,
    openEventSource: (url) => new EventSource(url),
  };
}

export const shellApi: ShellApi = createShellApi(pageEnv());

export const invoke = shellApi.invoke;
export const listen = shellApi.listen;
export const convertFileSrc = shellApi.convertFileSrc;
export const appVersion = shellApi.appVersion;
export const currentLabel = shellApi.currentLabel;
export const minimize = shellApi.minimize;
export const toggleMaximize = shellApi.toggleMaximize;
export const close = shellApi.close;
export const isMaximized = shellApi.isMaximized;
export const isFullscreen = shellApi.isFullscreen;
export const onResized = shellApi.onResized;
export const onFocusChanged = shellApi.onFocusChanged;
export const startDragging = shellApi.startDragging;
