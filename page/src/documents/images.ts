// Images in documents: how a source written in the Markdown becomes something
// the page can show, where pasted and picked images are stored, and what the
// exporters embed.
//
// The page cannot read local files itself. Every local image is first shown
// to the shell, which checks that this window may see it and then serves it
// under an asset URL. Web images load only when the tab allows them; until
// then a placeholder stands in, so opening a document never reaches the
// network on its own.
import type { ShellBridge } from "../bridge";
import { dirName, isRemoteUrl, normalizePath } from "../paths";
import type { UiState } from "../ui-state";
import { errorText, report } from "./context";

export const TEXT = {
  remoteBlocked: "网络图片未加载",
  pickFailed: "无法使用这张图片：",
  generatedName: (ms: number) => `图片-${ms}.png`,
} as const;

const PLACEHOLDER_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="480" height="88" viewBox="0 0 480 88">' +
  '<rect width="480" height="88" rx="8" ry="8" fill="#f4f5f7"/>' +
  '<text x="24" y="52" font-family="sans-serif" font-size="15" fill="#8a909c">' +
  TEXT.remoteBlocked +
  "</text></svg>";

/** Shown in place of every web image while the tab does not allow them. */
export const REMOTE_PLACEHOLDER = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(PLACEHOLDER_SVG);

const SCHEME = /^[a-z][a-z0-9+.-]*:/i;
const FILE_URL = /^file:/i;
const FILE_PREFIX = /^file:\/\/(?:localhost(?=\/|$))?/i;
const SLASH_BEFORE_DRIVE = /^\/[a-z]:\//i;

/** "C:\…", "C:/…" or "\\server\…". */
export function isWindowsAbsolute(path: string): boolean {
  return /^[a-z]:[\\/]/i.test(path) || /^\\\\[^\\/]+[\\/]/.test(path);
}

/** A web address, protocol-relative ones made https. */
function webAddress(source: string): string {
  const trimmed = source.trim();
  return trimmed.startsWith("//") ? "https:" + trimmed : trimmed;
}

function decodeSegment(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

/** The local path an image source names: a `file:` URL, an absolute path or one relative to the document. */
export function sourceToPath(source: string): string {
  let path = source.trim().replace(FILE_PREFIX, "");
  if (SLASH_BEFORE_DRIVE.test(path)) path = path.slice(1);
  // A leading "?" or "#" is part of a (strange) file name, not a query.
  const cut = path.search(/[?#]/);
  if (cut > 0) path = path.slice(0, cut);
  return path.split("/").map(decodeSegment).join("/");
}

export interface ImageResolver {
  /** A URL the page can display for a source of the document. */
  resolveImage(source: string): string | Promise<string>;
  /** Stores a pasted or dropped image and answers the link to write. */
  uploadImage(file: File): Promise<string>;
  /** Lets the user choose an image; null when nothing is to be inserted. */
  pickImage(): Promise<string | null>;
  /** A URL for the exporters, a data URL wherever the image can be read. */
  imageForExport(source: string): Promise<string>;
  /** Shows every image again, after the remote-image switch changed. */
  refreshImages(): Promise<void>;
  /** The window may now see more: images refused so far are asked about again. */
  grantsChanged(): void;
}

export type ImageBridge = Pick<
  ShellBridge,
  "allowImage" | "imageDataUrl" | "importImage" | "saveImage" | "pickImage" | "fetchRemoteImage" | "fileURL"
>;

export interface ImageResolverOptions {
  bridge: ImageBridge;
  state: Pick<UiState, "doc" | "allowRemoteImages">;
  toast: (text: string) => void;
  /** Re-renders the mounted editors so that every image is resolved anew. */
  refresh?: () => void | Promise<void>;
  now?: () => number;
  readAsDataUrl?: (file: File) => Promise<string>;
}

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("the image could not be read"));
    reader.readAsDataURL(file);
  });
}

/** An asset URL, or null when the shell will not serve the file. */
interface CacheEntry {
  pending: Promise<string | null>;
  settled: boolean;
  url: string | null;
}

export function createImageResolver(options: ImageResolverOptions): ImageResolver {
  const { bridge, state, toast } = options;
  const now = options.now ?? (() => Date.now());
  const readFile = options.readAsDataUrl ?? readAsDataUrl;
  // Keyed by normalised path, so every editor showing an image shares one
  // question to the shell; the answers last for the page's lifetime.
  const cache = new Map<string, CacheEntry>();
  // Asset URL handed out → the canonical path behind it, for export.
  const assetPaths = new Map<string, string>();

  const remoteAllowed = () => state.allowRemoteImages === true;

  /** The normalised local path of a source, or null when it is not a local file (yet). */
  function localPath(source: string): string | null {
    const trimmed = source.trim();
    if (trimmed === "") return null;
    if (!FILE_URL.test(trimmed) && SCHEME.test(trimmed) && !isWindowsAbsolute(trimmed)) return null;
    let path = sourceToPath(trimmed);
    if (path === "") return null;
    if (!path.startsWith("/") && !isWindowsAbsolute(path)) {
      const docPath = state.doc.path;
      if (!docPath) return null;
      path = dirName(docPath) + "/" + path;
    }
    return normalizePath(path);
  }

  function ask(path: string): CacheEntry {
    const known = cache.get(path);
    if (known) return known;
    const entry: CacheEntry = { pending: Promise.resolve(null), settled: false, url: null };
    entry.pending = Promise.resolve()
      .then(() => bridge.allowImage(path))
      .then(
        (canonical) => {
          const url = typeof canonical === "string" && canonical !== "" ? bridge.fileURL(canonical) : null;
          if (url !== null) assetPaths.set(url, canonical as string);
          entry.url = url;
          entry.settled = true;
          return url;
        },
        (e: unknown) => {
          // A failed question is not an answer: the next showing asks again.
          report("allow_image failed")(e);
          if (cache.get(path) === entry) cache.delete(path);
          return null;
        },
      );
    cache.set(path, entry);
    return entry;
  }

  function resolveImage(source: string): string | Promise<string> {
    if (isRemoteUrl(source)) return remoteAllowed() ? webAddress(source) : REMOTE_PLACEHOLDER;
    const path = localPath(source);
    if (path === null) return source;
    const entry = ask(path);
    // Known answers come back at once, so a re-rendered image never flashes its raw source.
    if (entry.settled) return entry.url ?? source;
    return entry.pending.then((url) => url ?? source);
  }

  /** A stored image may now exist where an earlier answer found nothing. */
  function forgetMiss(link: string) {
    const path = localPath(link);
    const entry = path === null ? undefined : cache.get(path);
    if (path !== null && entry?.settled && entry.url === null) cache.delete(path);
  }

  async function uploadImage(file: File): Promise<string> {
    if (!state.doc.path) return readFile(file);
    const name = file.name || TEXT.generatedName(now());
    let link: string;
    try {
      link = await bridge.saveImage(name, new Uint8Array(await file.arrayBuffer()));
    } catch (e) {
      // The editor drops an image whose upload failed; say why rather than lose it silently.
      toast(TEXT.pickFailed + errorText(e));
      throw e;
    }
    forgetMiss(link);
    return link;
  }

  async function pickImage(): Promise<string | null> {
    let picked: string | null;
    try {
      picked = await bridge.pickImage();
    } catch (e) {
      toast(TEXT.pickFailed + errorText(e));
      return null;
    }
    if (!picked) return null;
    if (!state.doc.path) return picked;
    try {
      const link = await bridge.importImage(picked);
      forgetMiss(link);
      return link;
    } catch (e) {
      toast(TEXT.pickFailed + errorText(e));
      return null;
    }
  }

  async function imageForExport(source: string): Promise<string> {
    if (isRemoteUrl(source)) {
      if (!remoteAllowed()) return REMOTE_PLACEHOLDER;
      const address = webAddress(source);
      return dataUrlOr(() => bridge.fetchRemoteImage(address), address, "fetch_remote_image");
    }
    const resolved = await resolveImage(source);
    const canonical = assetPaths.get(resolved);
    if (canonical === undefined) return resolved;
    return dataUrlOr(() => bridge.imageDataUrl(canonical), resolved, "image_data_url");
  }

  /** The data URL a shell command answers, or `fallback` when it answers none or fails. */
  async function dataUrlOr(ask: () => Promise<unknown>, fallback: string, command: string): Promise<string> {
    try {
      const data = await ask();
      return typeof data === "string" && data !== "" ? data : fallback;
    } catch (e) {
      report(`${command} failed`)(e);
      return fallback;
    }
  }

  // Found images keep their answer; refused or missing ones may be reachable now.
  function forgetMisses() {
    for (const [path, entry] of cache) if (entry.settled && entry.url === null) cache.delete(path);
  }

  async function refreshImages() {
    forgetMisses();
    await options.refresh?.();
  }

  return { resolveImage, uploadImage, pickImage, imageForExport, refreshImages, grantsChanged: forgetMisses };
}
