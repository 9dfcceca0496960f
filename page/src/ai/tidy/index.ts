// One-click tidy: labels every line (rules first, the AI for what the rules
// leave open), rebuilds the Markdown from the labels, and puts it in place
// as one undoable change only when its words are exactly the original's.
import { closeHistory } from "@milkdown/kit/prose/history";
import type { EditorView } from "@milkdown/kit/prose/view";
import { errorText } from "../env";
import {
  checkAiLabels,
  chunkLines,
  chunkNeedsAi,
  rebuild,
  ruleLabels,
  sameWords,
  shortenForAi,
  singleTitle,
  splitLines,
  worthTidying,
  type LineLabel,
} from "./rules";

export const TEXT = {
  empty: "文档是空的",
  cancelled: "已取消整理",
  changed: "整理期间文档已变动，已保留你的最新内容",
  mismatch: "整理结果和原文的文字对不上，已放弃，原文没有改动",
  tidy: "格式已经很整齐了",
  labelsOff: "标签对不上原文",
  abort: "已取消",
  failed: "整理失败：",
  goTitle: (keys: string) => `一键整理格式（${keys}）`,
  cancelTitle: "取消整理",
  goCancelTitle: "点击取消整理",
  closeTitle: "本篇不再提示",
  working: "整理中…",
  percent: (n: number) => `整理中 ${n}%`,
  done: "整理完成 100%",
  spark: "✦",
  label: "一键整理",
} as const;

export const TIDY_PARALLEL = 2;
export const RETRY_MS = 1500;
export const HINT_LIMIT = 200_000;
export const HINT_DELAY_MS = 1500;
export const DONE_MS = 1100;

export interface TidyApi {
  available(): Promise<boolean>;
  label(lines: string[], requestId: string): Promise<string[]>;
  cancel(requestId: string): Promise<unknown>;
}

export interface TidyEditor {
  getMarkdown(): string;
  setMarkdown?(markdown: string): void;
}

export interface LabelResult {
  labels: LineLabel[];
  ai: boolean;
  configured: boolean;
  failed: number;
  cancelled: boolean;
  error: string;
  chunks: number;
}

let idCounter = 0;
const newId = (now: () => number) => `tidy-${++idCounter}-${now()}`;
const rateLimited = (text: string) => text.includes("频繁") || text.includes("429");

function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(TEXT.abort);
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(TEXT.abort);
    };
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

export interface LabelOptions {
  api: TidyApi;
  signal?: AbortSignal;
  onProgress?: (done: number, total: number) => void;
  now?: () => number;
}

export async function labelLines(lines: string[], options: LabelOptions): Promise<LabelResult> {
  const { api, signal, onProgress } = options;
  const now = options.now ?? Date.now;
  const rules = ruleLabels(lines);
  const base = { failed: 0, cancelled: false, error: "", chunks: 0 };
  let available = false;
  try {
    available = (await api.available()) === true;
  } catch {
    available = false;
  }
  if (!available) return { ...base, labels: rules, ai: false, configured: false };
  const chunks = chunkLines(lines).filter((c) => chunkNeedsAi(rules, lines, c));
  if (chunks.length === 0) return { ...base, labels: singleTitle(rules, lines), ai: false, configured: true };

  const labels = [...rules];
  let parallel = Math.min(TIDY_PARALLEL, chunks.length);
  let failed = 0;
  let error = "";
  let finished = 0;
  let next = 0;
  onProgress?.(0, chunks.length);

  async function call(chunkLinesOf: string[]): Promise<string[]> {
    let retried = false;
    for (;;) {
      if (signal?.aborted) throw TEXT.abort;
      const id = newId(now);
      const onAbort = () => void api.cancel(id).catch(() => {});
      signal?.addEventListener("abort", onAbort, { once: true });
      try {
        return await api.label(chunkLinesOf.map(shortenForAi), id);
      } catch (e) {
        if (signal?.aborted) throw TEXT.abort;
        const text = errorText(e);
        if (!rateLimited(text)) throw text;
        parallel = 1;
        if (retried) throw text;
        retried = true;
        await sleep(RETRY_MS, signal);
      } finally {
        signal?.removeEventListener("abort", onAbort);
      }
    }
  }

  async function one(index: number) {
    const chunk = chunks[index]!;
    const own = lines.slice(chunk.start, chunk.end);
    try {
      const got = checkAiLabels(await call(own), own);
      if (!got) throw TEXT.labelsOff;
      got.forEach((label, i) => (labels[chunk.start + i] = label));
    } catch (e) {
      if (!signal?.aborted) {
        failed++;
        if (!error) error = errorText(e);
      }
    }
    finished++;
    if (!signal?.aborted) onProgress?.(finished, chunks.length);
  }
  // In order, at most `parallel` at a time; a rate-limit text lowers it to one.
  await new Promise<void>((resolve) => {
    let running = 0;
    const pump = () => {
      while (!signal?.aborted && next < chunks.length && running < parallel) {
        running++;
        void one(next++).then(() => {
          running--;
          pump();
        });
      }
      if (running === 0) resolve();
    };
    pump();
  });
  if (signal?.aborted) return { ...base, labels: rules, cancelled: true, error: TEXT.abort, ai: false, configured: true, chunks: chunks.length };
  return { labels: singleTitle(labels, lines), ai: failed < chunks.length, configured: true, failed, cancelled: false, error, chunks: chunks.length };
}

export interface TidyOptions {
  api: TidyApi;
  toast(text: string, duration?: number): void;
  signal?: AbortSignal;
  onProgress?: (done: number, total: number) => void;
  getEditor: () => TidyEditor | null;
}

export function doneText(r: LabelResult): { text: string; duration: number } {
  let middle: string;
  let duration = 4000;
  if (r.ai) {
    middle = "AI 整理" + (r.chunks > 1 ? `（分 ${r.chunks} 段）` : "") + (r.failed > 0 ? `，其中 ${r.failed} 段改用规则：${r.error}` : "");
  } else if (r.configured && r.chunks > 0) {
    middle = `规则整理（AI 没有成功：${r.error}）`;
    duration = 8000;
  } else {
    middle = "规则整理";
  }
  return { text: `已${middle}，可以用撤销恢复`, duration };
}

/** Tidies the editor's document; true when it was changed. */
export async function tidyDocument(editor: TidyEditor, options: TidyOptions): Promise<boolean> {
  const { toast } = options;
  const markdown = editor.getMarkdown();
  if (markdown.trim() === "") {
    toast(TEXT.empty);
    return false;
  }
  const lines = splitLines(markdown);
  const result = await labelLines(lines, options);
  if (result.cancelled || options.signal?.aborted) {
    toast(TEXT.cancelled);
    return false;
  }
  if (options.getEditor() !== editor || editor.getMarkdown() !== markdown) {
    toast(TEXT.changed);
    return false;
  }
  const tidied = rebuild(lines, result.labels);
  if (!sameWords(tidied, markdown)) {
    toast(TEXT.mismatch);
    return false;
  }
  if (tidied.trim() === markdown.trim() || !editor.setMarkdown) {
    toast(TEXT.tidy);
    return false;
  }
  // The tidy is one undo step of its own, never merged with typing just before it.
  const view = (editor as { view?: EditorView }).view;
  if (view && typeof view.dispatch === "function" && view.state?.tr) view.dispatch(closeHistory(view.state.tr));
  editor.setMarkdown(tidied);
  const done = doneText(result);
  toast(done.text, done.duration);
  return true;
}

// ---- the hint button ----------------------------------------------------------------

export interface TidyHintOptions {
  button: HTMLElement;
  getEditor: () => TidyEditor | null;
  docKey: () => string;
  api: TidyApi;
  toast(text: string, duration?: number): void;
  keys?: string;
}

export interface TidyHint {
  schedule(delay?: number): void;
  run(): Promise<void>;
  hide(): void;
  cancel(): void;
  destroy(): void;
}

const SVG = "http://www.w3.org/2000/svg";

export function createTidyHint(options: TidyHintOptions): TidyHint {
  const { button: root, api, toast } = options;
  const doc = root.ownerDocument;
  const win = doc.defaultView ?? window;
  const go = root.querySelector<HTMLElement>(".go") ?? root;
  const close = root.querySelector<HTMLElement>(".close");
  const goTitle = TEXT.goTitle(options.keys ?? "Ctrl+Alt+L");
  go.title = goTitle;
  if (close) close.title = TEXT.closeTitle;
  const ring = doc.createElementNS(SVG, "svg");
  ring.setAttribute("class", "ring");
  ring.setAttribute("aria-hidden", "true");
  const track = doc.createElementNS(SVG, "path");
  track.setAttribute("class", "track");
  const arc = doc.createElementNS(SVG, "path");
  arc.setAttribute("class", "arc");
  for (const p of [track, arc]) {
    p.setAttribute("pathLength", "100");
    p.setAttribute("stroke-width", "3");
    p.setAttribute("stroke-linecap", "round");
    p.setAttribute("fill", "none");
  }
  ring.append(track, arc);
  root.append(ring);

  const dismissed = new Set<string>();
  /** The editor the hint was last shown for: another document never shows it in between. */
  let shownFor: TidyEditor | null = null;
  let timer: number | undefined;
  let running: AbortController | null = null;
  let evaluation = 0;

  const drawRing = () => {
    const w = root.offsetWidth + 10;
    const h = root.offsetHeight + 10;
    if (w <= 10 || h <= 10) return;
    ring.setAttribute("width", String(w));
    ring.setAttribute("height", String(h));
    ring.setAttribute("viewBox", `0 0 ${w} ${h}`);
    const r = (h - 3) / 2;
    const x0 = 1.5 + r;
    const x1 = w - 1.5 - r;
    const d = `M ${w / 2} 1.5 H ${x1} A ${r} ${r} 0 0 1 ${x1} ${h - 1.5} H ${x0} A ${r} ${r} 0 0 1 ${x0} 1.5 Z`;
    track.setAttribute("d", d);
    arc.setAttribute("d", d);
  };
  const setArc = (percent: number) => arc.setAttribute("stroke-dasharray", `${percent} 100`);
  const setLabel = (text: string, spark: boolean) => {
    go.replaceChildren();
    if (spark) {
      const s = doc.createElement("span");
      s.className = "spark";
      s.textContent = TEXT.spark;
      go.append(s);
    }
    go.append(text);
  };

  function hide() {
    root.hidden = true;
    root.classList.remove("show");
    shownFor = null;
  }

  async function evaluate() {
    const mine = ++evaluation;
    const editor = options.getEditor();
    if (!editor || running || dismissed.has(options.docKey())) return hide();
    const markdown = editor.getMarkdown();
    if (markdown.length > HINT_LIMIT) return hide();
    let available = false;
    try {
      available = (await api.available()) === true;
    } catch {
      available = false;
    }
    if (mine !== evaluation || options.getEditor() !== editor || running) return;
    root.hidden = false;
    const show = worthTidying(markdown, available);
    root.classList.toggle("show", show);
    shownFor = show ? editor : null;
  }

  function schedule(delay = HINT_DELAY_MS) {
    if (!running && shownFor && options.getEditor() !== shownFor) hide();
    if (timer !== undefined) win.clearTimeout(timer);
    timer = win.setTimeout(() => {
      timer = undefined;
      void evaluate();
    }, delay);
  }

  function cancel() {
    running?.abort();
  }

  async function run() {
    if (running) return cancel();
    const editor = options.getEditor();
    if (!editor) return;
    const controller = new AbortController();
    running = controller;
    root.hidden = false;
    root.classList.add("show", "busy");
    root.style.width = `${root.offsetWidth}px`;
    if (close) close.title = TEXT.cancelTitle;
    go.title = TEXT.goCancelTitle;
    setLabel(TEXT.working, false);
    drawRing();
    setArc(0);
    let ok = false;
    try {
      ok = await tidyDocument(editor, {
        api,
        toast,
        signal: controller.signal,
        getEditor: options.getEditor,
        onProgress: (done, total) => {
          if (total <= 1) return;
          const percent = Math.round((done / total) * 100);
          setLabel(TEXT.percent(percent), false);
          setArc(percent);
        },
      });
      if (ok) {
        setArc(100);
        setLabel(TEXT.done, false);
        await new Promise((r) => win.setTimeout(r, DONE_MS));
      }
    } catch (e) {
      if (!controller.signal.aborted) toast(TEXT.failed + errorText(e));
    } finally {
      running = null;
      go.title = goTitle;
      if (close) close.title = TEXT.closeTitle;
      root.classList.remove("busy", "show");
      root.style.width = "";
      setLabel(TEXT.label, true);
      setArc(0);
      hide();
      if (ok) schedule(300);
    }
  }

  const onGo = () => void run();
  const onClose = () => {
    if (running) return cancel();
    dismissed.add(options.docKey());
    hide();
  };
  go.addEventListener("click", onGo);
  close?.addEventListener("click", onClose);

  return {
    schedule,
    run,
    hide,
    cancel,
    destroy() {
      if (timer !== undefined) win.clearTimeout(timer);
      cancel();
      go.removeEventListener("click", onGo);
      close?.removeEventListener("click", onClose);
      ring.remove();
    },
  };
}
