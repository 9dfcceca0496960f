// Rewrite proposals in the rich editor. A rewrite never changes the document
// by itself: the answer streams into a proposal shown beside the old text,
// and the user accepts, retries or rejects it. Proposals live in the editor
// state (plug-in `ai-proposal`), are mapped through every change and dropped
// once the text they would replace is not what it was. Everything the model
// says is shown and inserted as text.
import { Fragment, type Node, type Schema } from "@milkdown/kit/prose/model";
import { PluginKey, TextSelection, type EditorState, type Transaction } from "@milkdown/kit/prose/state";
import { Decoration, DecorationSet, type EditorView } from "@milkdown/kit/prose/view";
import { NOTHING, previewAnswer, rangeText, rewritableBlocks } from "./blocks";
import { aiEnv, errorText } from "./env";

export const TEXT = {
  selectFirst: "先选中要改的文字",
  nothing: NOTHING,
  rewritingWhole: "正在改写整段…",
  rewriting: "正在改写…",
  generatingWhole: "正在生成整段…",
  generating: "正在生成…",
  stop: "停止",
  noAnswer: "AI 没有给出改写结果",
  unchanged: "AI 认为这里不用改",
  changed: "文档已经变了，请重新选中",
  tooMany: "一次最多改 8 段，请缩小选区",
  eachProgress: (done: number, n: number) => `正在逐段改写 ${done}/${n}…`,
  eachStopped: (n: number) => `已停止逐段改写，保留前 ${n} 段建议`,
  eachDocChanged: "文档在改写期间被修改，已停止逐段改写",
  eachChanged: " 段已改",
  eachUnchanged: " 段不用改",
  eachFailed: " 段失败：",
  barLabel: "AI 改写建议",
  tag: "AI",
  defaultLabel: "改写",
  accept: "采纳",
  retry: "重来",
  reject: "拒绝",
  acceptKey: "Ctrl+↵",
  escKey: "esc",
} as const;

export const BLOCK_THRESHOLD = 48;
export const MAX_EACH = 8;
export const EACH_PARALLEL = 2;
export const EACH_TOAST_MS = 4000;

export interface BlockRange {
  from: number;
  to: number;
}

export interface AiProposal {
  id: string;
  from: number;
  to: number;
  source: string;
  instruction: string;
  label: string;
  text: string;
  block: boolean;
  blocks: BlockRange[] | null;
  split: boolean;
  light: boolean;
  streaming: boolean;
  /** The answer's first line is a Markdown heading to be made a heading. */
  heading?: boolean;
}

interface Track {
  key: number;
  from: number;
  to: number;
}

export interface ProposalState {
  list: AiProposal[];
  focus: string | null;
  tracks: Track[];
}

export type ProposalMeta =
  | { clear: true }
  | { remove: string }
  | { replace: { id: string; proposal: AiProposal } }
  | { add: AiProposal[] }
  | { focus: string | null }
  | { track: Track }
  | { untrack: number };

export const PROPOSAL_KEY = new PluginKey<ProposalState>("ai-proposal");

let proposalCounter = 0;
export const nextProposalId = () => `p${++proposalCounter}`;

export function proposalState(state: EditorState): ProposalState {
  return PROPOSAL_KEY.getState(state) ?? { list: [], focus: null, tracks: [] };
}

const emptyBlock = (doc: Node, b: BlockRange) => b.to <= b.from || b.to > doc.content.size;

function mapProposal(p: AiProposal, tr: Transaction): AiProposal | null {
  const from = tr.mapping.map(p.from, -1);
  const to = tr.mapping.map(p.to, 1);
  if (to <= from) return null;
  if (rangeText(tr.doc, from, to) !== p.source) return null;
  let blocks: BlockRange[] | null = null;
  if (p.blocks) {
    blocks = p.blocks.map((b) => ({ from: tr.mapping.map(b.from, 1), to: tr.mapping.map(b.to, -1) }));
    if (blocks.some((b) => emptyBlock(tr.doc, b))) return null;
  }
  return { ...p, from, to, blocks };
}

function applyMeta(value: ProposalState, meta: ProposalMeta): ProposalState {
  if ("clear" in meta) return { ...value, list: [], focus: null };
  if ("remove" in meta) return { ...value, list: value.list.filter((p) => p.id !== meta.remove) };
  if ("replace" in meta) {
    const at = value.list.findIndex((p) => p.id === meta.replace.id);
    const list = [...value.list];
    if (at >= 0) list[at] = meta.replace.proposal;
    else list.push(meta.replace.proposal);
    return { ...value, list };
  }
  if ("add" in meta) return { ...value, list: [...value.list, ...meta.add] };
  if ("focus" in meta) return { ...value, focus: meta.focus };
  if ("track" in meta) return { ...value, tracks: [...value.tracks, meta.track] };
  if ("untrack" in meta) return { ...value, tracks: value.tracks.filter((t) => t.key !== meta.untrack) };
  return value;
}

export function proposalPluginState() {
  return {
    init: (): ProposalState => ({ list: [], focus: null, tracks: [] }),
    apply(tr: Transaction, value: ProposalState): ProposalState {
      let next = value;
      if (tr.docChanged) {
        const list = value.list.map((p) => mapProposal(p, tr)).filter((p): p is AiProposal => p !== null);
        const tracks = value.tracks.map((t) => ({ key: t.key, from: tr.mapping.map(t.from, -1), to: tr.mapping.map(t.to, 1) }));
        next = { ...value, list, tracks };
      }
      const meta = tr.getMeta(PROPOSAL_KEY) as ProposalMeta | ProposalMeta[] | undefined;
      if (meta) for (const m of Array.isArray(meta) ? meta : [meta]) next = applyMeta(next, m);
      return next;
    },
  };
}

const ready = (s: ProposalState) => s.list.filter((p) => !p.streaming);

/** The proposal buttons act on: the focused one, else the one holding the selection start, else the first. */
export function currentProposal(state: EditorState): AiProposal | null {
  const s = proposalState(state);
  const list = ready(s);
  if (list.length === 0) return null;
  const focused = list.find((p) => p.id === s.focus);
  if (focused) return focused;
  const at = state.selection.from;
  return list.find((p) => p.from <= at && at <= p.to) ?? list[0]!;
}

// ---- decorations -----------------------------------------------------------------

function widget(doc: Document, p: AiProposal): HTMLElement {
  const span = doc.createElement("span");
  span.className = "ai-new" + (p.block ? " ai-new-block" : "") + (p.streaming ? " ai-streaming" : "");
  span.dataset.proposal = p.id;
  span.contentEditable = "false";
  if (p.block && p.text.includes("\n")) {
    for (const line of p.text.split("\n")) {
      const row = doc.createElement("span");
      row.className = "ai-new-line";
      row.textContent = line;
      span.append(row);
    }
  } else {
    span.textContent = p.text;
  }
  return span;
}

export function proposalDecorations(state: EditorState): DecorationSet | null {
  const s = PROPOSAL_KEY.getState(state);
  if (!s || s.list.length === 0) return null;
  const decos: Decoration[] = [];
  for (const p of s.list) {
    let end = p.to;
    if (p.blocks) {
      for (const b of p.blocks) decos.push(Decoration.node(b.from, b.to, { class: "ai-old-block" }));
      end = p.blocks[p.blocks.length - 1]!.to;
    } else {
      decos.push(Decoration.inline(p.from, p.to, { class: "ai-old" }));
    }
    decos.push(
      Decoration.widget(end, (view) => widget(view.dom.ownerDocument, p), {
        side: 1,
        key: `ai-${p.id}-${p.streaming ? "s" : "r"}-${p.block ? "b" : "i"}-${p.text}`,
        ignoreSelection: true,
      }),
    );
  }
  return DecorationSet.create(state.doc, decos);
}

// ---- applying ------------------------------------------------------------------------

const HEADING_LINE = /^(#{1,6})[ \t]+(.+?)\s*#*\s*$/;

function inline(schema: Schema, line: string): Fragment {
  return line === "" ? Fragment.empty : Fragment.from(schema.text(line));
}

function withBreaks(schema: Schema, text: string): Fragment {
  const nodes: Node[] = [];
  const hard = schema.nodes["hardbreak"];
  text.split("\n").forEach((line, i) => {
    if (i > 0 && hard) nodes.push(hard.create());
    if (line) nodes.push(schema.text(line));
  });
  return Fragment.fromArray(nodes);
}

/** The whole-node range of the textblock holding `pos`. */
function blockAround(doc: Node, pos: number): BlockRange | null {
  const $pos = doc.resolve(pos);
  if (!$pos.parent.isTextblock || $pos.depth === 0) return null;
  return { from: $pos.before(), to: $pos.after() };
}

/**
 * Puts the proposal's text in place of its range, in `tr`. The content of the
 * first and last block outside the range (links, images, formulas, marks)
 * stays as it was.
 */
export function applyProposal(tr: Transaction, p: AiProposal): void {
  const schema = tr.doc.type.schema;
  const paragraph = schema.nodes["paragraph"]!;
  const lines = p.text.split("\n");
  const headingMatch = p.heading ? HEADING_LINE.exec(lines[0] ?? "") : null;
  let blocks = p.blocks;
  if (!blocks && headingMatch) {
    const a = blockAround(tr.doc, p.from);
    const b = blockAround(tr.doc, p.to);
    if (a && b) blocks = [a, b];
  }
  if (!blocks || blocks.length === 0) {
    tr.replaceWith(p.from, p.to, withBreaks(schema, p.text));
    return;
  }
  const first = blocks[0]!;
  const last = blocks[blocks.length - 1]!;
  const firstNode = tr.doc.nodeAt(first.from)!;
  const prefix = tr.doc.slice(first.from + 1, Math.max(first.from + 1, p.from)).content;
  const suffix = tr.doc.slice(Math.min(p.to, last.to - 1), last.to - 1).content;
  const out: Node[] = [];
  if (headingMatch && schema.nodes["heading"]) {
    if (prefix.size > 0) out.push(paragraph.create(null, prefix));
    out.push(schema.nodes["heading"].create({ level: headingMatch[1]!.length }, inline(schema, headingMatch[2]!)));
    const rest = lines.slice(1).filter((line, i, all) => line.trim() !== "" || (i > 0 && i < all.length - 1));
    rest.forEach((line, i) => {
      const content = inline(schema, line);
      out.push(paragraph.create(null, i === rest.length - 1 ? content.append(suffix) : content));
    });
    if (rest.length === 0 && suffix.size > 0) out.push(paragraph.create(null, suffix));
  } else if (lines.length === 1) {
    out.push(firstNode.type.create(firstNode.attrs, prefix.append(inline(schema, lines[0]!)).append(suffix)));
  } else {
    out.push(firstNode.type.create(firstNode.attrs, prefix.append(inline(schema, lines[0]!))));
    for (const line of lines.slice(1, -1)) out.push(paragraph.create(null, inline(schema, line)));
    out.push(paragraph.create(null, inline(schema, lines[lines.length - 1]!).append(suffix)));
  }
  tr.replaceWith(first.from, last.to, out);
}

const stillHolds = (state: EditorState, p: AiProposal) =>
  p.to <= state.doc.content.size && rangeText(state.doc, p.from, p.to) === p.source;

export function acceptProposal(view: EditorView, id?: string): boolean {
  const p = id ? proposalState(view.state).list.find((x) => x.id === id && !x.streaming) : currentProposal(view.state);
  if (!p) return false;
  if (!stillHolds(view.state, p)) {
    view.dispatch(view.state.tr.setMeta(PROPOSAL_KEY, { remove: p.id }));
    aiEnv().toast(TEXT.changed);
    return false;
  }
  const tr = view.state.tr.setMeta(PROPOSAL_KEY, { remove: p.id });
  applyProposal(tr, p);
  view.dispatch(tr.scrollIntoView());
  view.focus();
  return true;
}

export function acceptAllProposals(view: EditorView): number {
  const list = ready(proposalState(view.state)).sort((a, b) => b.from - a.from);
  const tr = view.state.tr.setMeta(PROPOSAL_KEY, { clear: true });
  let count = 0;
  for (const p of list) {
    // Applied from the end backwards, every earlier range is still where it was.
    if (!(p.to <= tr.doc.content.size && rangeText(tr.doc, p.from, p.to) === p.source)) continue;
    applyProposal(tr, p);
    count++;
  }
  view.dispatch(tr);
  view.focus();
  return count;
}

export function rejectProposal(view: EditorView, id?: string): boolean {
  const p = id ? proposalState(view.state).list.find((x) => x.id === id) : currentProposal(view.state);
  if (!p) return false;
  view.dispatch(view.state.tr.setMeta(PROPOSAL_KEY, { remove: p.id }));
  return true;
}

export function rejectAllProposals(view: EditorView): void {
  view.dispatch(view.state.tr.setMeta(PROPOSAL_KEY, { clear: true }));
}

export function focusProposal(view: EditorView, id: string): void {
  const p = proposalState(view.state).list.find((x) => x.id === id);
  if (!p) return;
  const tr = view.state.tr.setMeta(PROPOSAL_KEY, { focus: id });
  tr.setSelection(TextSelection.create(tr.doc, p.from, p.to));
  view.dispatch(tr);
  const coords = view.coordsAtPos(p.from);
  const pane = view.dom.closest(".pane") as HTMLElement | null;
  if (pane) pane.scrollTop += coords.top - (pane.getBoundingClientRect().top + pane.clientHeight / 2);
  view.focus();
}

// ---- running rewrites ------------------------------------------------------------------

/** Stops the rewrite that is running, page-wide: starting one stops the previous. */
let stopRunning: (() => void) | null = null;
let trackCounter = 0;

export const rewriteRunning = () => stopRunning !== null;

export function stopRewrite(): boolean {
  const stop = stopRunning;
  if (!stop) return false;
  stop();
  return true;
}

export interface RangeRequest {
  from: number;
  to: number;
  source: string;
  instruction: string;
  label: string;
  split?: boolean;
  light?: boolean;
  heading?: boolean;
}

const isBlock = (doc: Node, to: number, text: string, source: string) => {
  const $to = doc.resolve(Math.min(to, doc.content.size));
  const atEnd = $to.parent.isTextblock && $to.parentOffset === $to.parent.content.size;
  return atEnd && (text.length > BLOCK_THRESHOLD || source.length > BLOCK_THRESHOLD);
};

function frameScheduler(win: Window) {
  let frame = 0;
  let job: (() => void) | null = null;
  return {
    schedule(fn: () => void) {
      job = fn;
      if (frame) return;
      frame = win.requestAnimationFrame(() => {
        frame = 0;
        const run = job;
        job = null;
        run?.();
      });
    },
    flush() {
      if (frame) win.cancelAnimationFrame(frame);
      frame = 0;
      const run = job;
      job = null;
      run?.();
    },
    cancel() {
      if (frame) win.cancelAnimationFrame(frame);
      frame = 0;
      job = null;
    },
  };
}

function track(view: EditorView, from: number, to: number): { range(): BlockRange | null; release(): void } {
  const key = ++trackCounter;
  view.dispatch(view.state.tr.setMeta(PROPOSAL_KEY, { track: { key, from, to } }));
  return {
    range: () => {
      if (view.isDestroyed) return null;
      const t = proposalState(view.state).tracks.find((x) => x.key === key);
      return t ? { from: t.from, to: t.to } : null;
    },
    release: () => {
      if (!view.isDestroyed) view.dispatch(view.state.tr.setMeta(PROPOSAL_KEY, { untrack: key }));
    },
  };
}


export function rewriteSelection(view: EditorView, from: number, to: number, instruction: string, label: string, options: { light?: boolean; heading?: boolean } = {}): void {
  const env = aiEnv();
  const source = rangeText(view.state.doc, from, to);
  if (from >= to || source.trim() === "") {
    env.toast(TEXT.selectFirst);
    return;
  }
  const { hits, reason } = rewritableBlocks(view.state.doc, from, to);
  if (reason || hits.length === 0) {
    env.toast(reason ?? TEXT.nothing);
    return;
  }
  rewriteRange(view, { from, to, source, instruction, label, split: false, light: options.light, heading: options.heading });
}

export function rewriteRange(view: EditorView, request: RangeRequest): void {
  const env = aiEnv();
  const { from, to, source, instruction, label } = request;
  const { hits, reason } = rewritableBlocks(view.state.doc, from, to);
  if (reason) return env.toast(reason);
  if (hits.length === 0) return env.toast(TEXT.nothing);
  if (hits.length > 1 && hits.some((h) => h.nested)) {
    env.bar.hide();
    rewriteEachParagraph(view, instruction, label, { from, to, light: request.light });
    return;
  }
  const multi = hits.length > 1;
  const blocks = multi ? hits.map((h) => ({ from: h.pos, to: h.pos + h.node.nodeSize })) : null;

  stopRunning?.();
  const controller = new AbortController();
  const id = nextProposalId();
  const range = track(view, from, to);
  const frames = frameScheduler(view.dom.ownerDocument.defaultView ?? window);
  let stopped = false;
  let added = false;
  let finished = false;
  const end = () => {
    finished = true;
    frames.cancel();
    range.release();
    if (stopRunning === stop) stopRunning = null;
  };
  const removeOwn = () => {
    if (!view.isDestroyed && added) view.dispatch(view.state.tr.setMeta(PROPOSAL_KEY, { remove: id }));
  };
  const stop = () => {
    if (stopped || finished) return;
    stopped = true;
    controller.abort();
    removeOwn();
    env.bar.hide();
    end();
  };
  stopRunning = stop;

  env.bar.busy(view, multi ? TEXT.rewritingWhole : TEXT.rewriting, stop, { from, to });

  const build = (text: string, streaming: boolean, r: BlockRange): AiProposal => ({
    id,
    from: r.from,
    to: r.to,
    source,
    instruction,
    label,
    text,
    block: multi || isBlock(view.state.doc, r.to, text, source),
    blocks: blocks && added ? (proposalState(view.state).list.find((p) => p.id === id)?.blocks ?? blocks) : blocks,
    split: request.split === true,
    light: request.light === true,
    streaming,
    heading: request.heading,
  });
  const holds = () => {
    const r = range.range();
    return r && r.to <= view.state.doc.content.size && rangeText(view.state.doc, r.from, r.to) === source ? r : null;
  };

  const onChunk = (_delta: string, sofar: string) => {
    if (stopped || finished || view.isDestroyed) return;
    const preview = previewAnswer(sofar, source);
    if (preview === "") return;
    if (!holds()) return stop();
    if (!added) {
      const r = holds()!;
      view.dispatch(view.state.tr.setMeta(PROPOSAL_KEY, { add: [build(preview, true, r)] }));
      added = true;
      env.bar.busy(view, multi ? TEXT.generatingWhole : TEXT.generating, stop, r);
      return;
    }
    frames.schedule(() => {
      if (stopped || finished || view.isDestroyed) return;
      const r = holds();
      if (!r) return stop();
      const current = proposalState(view.state).list.find((p) => p.id === id);
      if (!current) return stop();
      view.dispatch(view.state.tr.setMeta(PROPOSAL_KEY, { replace: { id, proposal: { ...build(preview, true, r), blocks: current.blocks } } }));
    });
  };

  env.store
    .rewrite(source, instruction, { onChunk, signal: controller.signal, light: request.light === true })
    .then(
      (answer) => {
        // A reply that arrives after the user stopped places nothing.
        if (stopped || view.isDestroyed) return;
        frames.cancel();
        const text = answer.trim();
        const r = holds();
        const fail = (message: string) => {
          removeOwn();
          env.bar.hide();
          end();
          env.toast(message);
        };
        if (text === "") return fail(TEXT.noAnswer);
        if (text === source.trim()) return fail(TEXT.unchanged);
        if (!r) return fail(TEXT.changed);
        const existing = proposalState(view.state).list.find((p) => p.id === id);
        const proposal = { ...build(text, false, r), blocks: existing?.blocks ?? blocks };
        end();
        env.bar.hide();
        view.dispatch(view.state.tr.setMeta(PROPOSAL_KEY, { replace: { id, proposal } }));
        if (ready(proposalState(view.state)).length > 1) focusProposal(view, id);
        env.bar.refresh(view);
      },
      (e: unknown) => {
        if (stopped || view.isDestroyed) return;
        removeOwn();
        env.bar.hide();
        end();
        env.toast(errorText(e));
      },
    );
}

export function rewriteEachParagraph(view: EditorView, instruction: string, label: string, options: { from: number; to: number; light?: boolean }): void {
  const env = aiEnv();
  const { from, to } = options;
  if (from >= to) return env.toast(TEXT.selectFirst);
  const { hits, reason } = rewritableBlocks(view.state.doc, from, to);
  if (reason) return env.toast(reason);
  if (hits.length === 0) return env.toast(TEXT.nothing);
  if (hits.length < 2) return rewriteSelection(view, from, to, instruction, label, { light: options.light });
  const items = hits
    .map((h) => ({ from: h.from, to: h.to, source: rangeText(view.state.doc, h.from, h.to) }))
    .filter((item) => item.source.trim() !== "");
  if (items.length === 0) return env.toast(TEXT.selectFirst);
  if (items.length > MAX_EACH) return env.toast(TEXT.tooMany);

  const startDoc = view.state.doc;
  stopRunning?.();
  const n = items.length;
  const controllers: AbortController[] = [];
  const ids: string[] = [];
  let stopped = false;
  let docChanged = false;
  let running = 0;
  let finishedCount = 0;
  let next = 0;
  let allowed = Math.min(EACH_PARALLEL, n);
  let changed = 0;
  let unchanged = 0;
  let failed = 0;
  let firstError = "";
  const trackers = items.map((item) => track(view, item.from, item.to));
  const stop = () => {
    if (stopped) return;
    stopped = true;
    for (const c of controllers) c.abort();
    if (!view.isDestroyed) {
      const streaming = proposalState(view.state).list.filter((p) => p.streaming && ids.includes(p.id));
      if (streaming.length > 0) view.dispatch(view.state.tr.setMeta(PROPOSAL_KEY, streaming.map((p) => ({ remove: p.id }))));
    }
    settle();
  };
  stopRunning = stop;
  env.bar.pause(true);
  env.bar.busy(view, TEXT.eachProgress(0, n), stop, { from, to });

  let settled = false;
  function settle() {
    if (settled) return;
    if (!stopped && (running > 0 || (next < n && !docChanged))) return;
    settled = true;
    for (const t of trackers) t.release();
    if (stopRunning === stop) stopRunning = null;
    env.bar.hide();
    env.bar.pause(false);
    if (!view.isDestroyed) env.bar.refresh(view);
    if (stopped) {
      if (changed > 0) env.toast(TEXT.eachStopped(changed), EACH_TOAST_MS);
      return;
    }
    if (docChanged) return env.toast(TEXT.eachDocChanged, EACH_TOAST_MS);
    if (changed === 0) return env.toast(failed > 0 ? firstError : TEXT.noAnswer, EACH_TOAST_MS);
    const parts = [`${changed}${TEXT.eachChanged}`];
    if (unchanged > 0) parts.push(`${unchanged}${TEXT.eachUnchanged}`);
    if (failed > 0) parts.push(`${failed}${TEXT.eachFailed}${firstError}`);
    env.toast(parts.join("，"), EACH_TOAST_MS);
  }

  const sameDoc = () => {
    if (!view.isDestroyed && view.state.doc !== startDoc) docChanged = true;
    return !view.isDestroyed && !docChanged;
  };

  function startItem(index: number) {
    const item = items[index]!;
    const tracker = trackers[index]!;
    const id = nextProposalId();
    ids.push(id);
    const controller = new AbortController();
    controllers.push(controller);
    running++;
    env.bar.note(TEXT.eachProgress(Math.min(finishedCount + running, n), n));
    const frames = frameScheduler(view.dom.ownerDocument.defaultView ?? window);
    let added = false;
    const holds = () => {
      const r = tracker.range();
      return r && r.to <= view.state.doc.content.size && rangeText(view.state.doc, r.from, r.to) === item.source ? r : null;
    };
    const proposal = (text: string, streaming: boolean, r: BlockRange): AiProposal => ({
      id,
      from: r.from,
      to: r.to,
      source: item.source,
      instruction,
      label,
      text,
      block: true,
      blocks: null,
      split: true,
      light: options.light === true,
      streaming,
    });
    const remove = () => {
      if (added && !view.isDestroyed) view.dispatch(view.state.tr.setMeta(PROPOSAL_KEY, { remove: id }));
    };
    const onChunk = (_d: string, sofar: string) => {
      if (stopped || !sameDoc()) return;
      const preview = previewAnswer(sofar, item.source);
      if (preview === "") return;
      const r = holds();
      if (!r) {
        docChanged = true;
        return;
      }
      if (!added) {
        added = true;
        view.dispatch(view.state.tr.setMeta(PROPOSAL_KEY, { add: [proposal(preview, true, r)] }));
        return;
      }
      frames.schedule(() => {
        const at = holds();
        if (stopped || !sameDoc() || !at) return;
        view.dispatch(view.state.tr.setMeta(PROPOSAL_KEY, { replace: { id, proposal: proposal(preview, true, at) } }));
      });
    };
    const done = () => {
      frames.cancel();
      running--;
      finishedCount++;
      pump();
    };
    env.store
      .rewrite(item.source, instruction, { onChunk, signal: controller.signal, light: options.light === true })
      .then(
        (answer) => {
          if (stopped) {
            remove();
            return done();
          }
          const r = sameDoc() ? holds() : null;
          if (!r) {
            docChanged = true;
            remove();
            return done();
          }
          const text = answer.trim();
          if (text === "" || text === item.source.trim()) {
            remove();
            unchanged++;
            return done();
          }
          view.dispatch(view.state.tr.setMeta(PROPOSAL_KEY, { replace: { id, proposal: proposal(text, false, r) } }));
          added = true;
          changed++;
          done();
        },
        (e: unknown) => {
          remove();
          if (!stopped) {
            failed++;
            const message = errorText(e);
            if (!firstError) firstError = message;
            if (message.includes("频繁") || message.includes("429")) allowed = 1;
          }
          done();
        },
      );
  }

  function pump() {
    if (!view.isDestroyed && view.state.doc !== startDoc) docChanged = true;
    while (!stopped && !docChanged && next < n && running < allowed) startItem(next++);
    settle();
  }
  pump();
}
