// The small bar beside a proposal: busy with a stop button while a rewrite
// runs, then accept / retry / reject for the one proposal shown. It sits
// 8 px below the proposal (above when there is no room), never wider than
// the paragraph, and hides while the proposal is off screen.
import type { EditorView } from "@milkdown/kit/prose/view";
import type { BarRange, ProposalBar } from "./env";
import {
  PROPOSAL_KEY,
  TEXT,
  acceptProposal,
  proposalState,
  rejectProposal,
  rewriteRange,
  type AiProposal,
} from "./proposals";

const GAP = 8;

/** A button of an AI bar, with its key hint; presses never take the focus from the editor. */
export function barButton(doc: Document, label: string, key: string, className: string, run: () => void): HTMLButtonElement {
  const b = doc.createElement("button");
  b.type = "button";
  b.className = "ai-bar-button " + className;
  b.append(label);
  if (key) {
    const k = doc.createElement("kbd");
    k.textContent = key;
    b.append(k);
  }
  b.addEventListener("mousedown", (e) => e.preventDefault());
  b.addEventListener("click", run);
  return b;
}

export function createProposalBar(doc: Document): ProposalBar & { element(): HTMLElement | null } {
  const win = doc.defaultView ?? window;
  let bar: HTMLElement | null = null;
  let noteEl: HTMLElement | null = null;
  let placed: { view: EditorView; range: () => BarRange | null } | null = null;
  let busyOn = false;
  let paused = false;
  let shownFor: string | null = null;

  const onMove = () => place();
  function detach() {
    win.removeEventListener("scroll", onMove, true);
    win.removeEventListener("resize", onMove);
  }

  function make(view: EditorView, range: () => BarRange | null): HTMLElement {
    bar?.remove();
    detach();
    const el = doc.createElement("div");
    el.className = "ai-bar";
    el.setAttribute("role", "dialog");
    el.setAttribute("aria-label", TEXT.barLabel);
    const tag = doc.createElement("span");
    tag.className = "ai-tag";
    tag.textContent = TEXT.tag;
    el.append(tag);
    // Presses on the bar must not move the editor's selection.
    el.addEventListener("mousedown", (e) => {
      if (!(e.target instanceof HTMLInputElement)) e.preventDefault();
    });
    doc.body.append(el);
    bar = el;
    placed = { view, range };
    win.addEventListener("scroll", onMove, true);
    win.addEventListener("resize", onMove);
    return el;
  }

  const button = (label: string, key: string, className: string, run: () => void) => barButton(doc, label, key, className, run);

  function place() {
    if (!bar || !placed) return;
    const { view, range } = placed;
    const r = range();
    if (!r || view.isDestroyed) {
      bar.hidden = true;
      return;
    }
    const size = view.state.doc.content.size;
    let start: { top: number; bottom: number; left: number };
    let end: { top: number; bottom: number; left: number };
    try {
      start = view.coordsAtPos(Math.min(r.from, size));
      end = view.coordsAtPos(Math.min(r.to, size));
    } catch {
      bar.hidden = true;
      return;
    }
    const widget = view.dom.querySelector<HTMLElement>(`.ai-new[data-proposal="${shownFor ?? ""}"]`);
    const bottom = Math.max(end.bottom, widget?.getBoundingClientRect().bottom ?? 0);
    const paneEl = view.dom.closest(".pane") ?? view.dom;
    const pane = paneEl.getBoundingClientRect();
    const block = (view.domAtPos(Math.min(r.from, size)).node as HTMLElement | null)?.parentElement?.closest("p, h1, h2, h3, h4, h5, h6, li") as HTMLElement | null;
    const width = block?.getBoundingClientRect().width ?? pane.width;
    bar.style.maxWidth = `${Math.max(200, width)}px`;
    const offscreen = bottom < pane.top || start.top > pane.bottom;
    bar.hidden = offscreen;
    if (offscreen) return;
    const height = bar.offsetHeight;
    let top = bottom + GAP;
    if (top + height > win.innerHeight - GAP) top = start.top - GAP - height;
    top = Math.max(GAP, Math.min(top, win.innerHeight - height - GAP));
    const left = Math.max(GAP, Math.min(start.left, win.innerWidth - bar.offsetWidth - GAP));
    bar.style.top = `${top}px`;
    bar.style.left = `${left}px`;
  }

  function hide() {
    bar?.remove();
    detach();
    bar = null;
    noteEl = null;
    placed = null;
    busyOn = false;
    shownFor = null;
  }

  function showReady(view: EditorView, p: AiProposal) {
    const el = make(view, () => {
      const now = proposalState(view.state).list.find((x) => x.id === p.id);
      return now ? { from: now.from, to: now.blocks ? now.blocks[now.blocks.length - 1]!.to : now.to } : null;
    });
    shownFor = p.id;
    el.classList.add("ready");
    const label = doc.createElement("span");
    label.className = "ai-bar-label";
    label.textContent = p.label || TEXT.defaultLabel;
    label.title = p.instruction;
    el.append(
      label,
      button(TEXT.accept, TEXT.acceptKey, "accept", () => acceptProposal(view, p.id)),
      button(TEXT.retry, "", "retry", () => {
        view.dispatch(view.state.tr.setMeta(PROPOSAL_KEY, { remove: p.id }));
        rewriteRange(view, { from: p.from, to: p.to, source: p.source, instruction: p.instruction, label: p.label, split: p.split, light: p.light, heading: p.heading });
      }),
      button(TEXT.reject, TEXT.escKey, "reject", () => {
        rejectProposal(view, p.id);
        view.focus();
      }),
    );
    place();
  }

  return {
    element: () => bar,
    busy(view, note, stop, range) {
      const el = make(view, () => range);
      busyOn = true;
      el.classList.add("busy");
      noteEl = doc.createElement("span");
      noteEl.className = "ai-bar-note";
      noteEl.textContent = note;
      el.append(noteEl, button(TEXT.stop, TEXT.escKey, "stop", stop));
      place();
    },
    note(text) {
      if (noteEl) noteEl.textContent = text;
    },
    hide,
    refresh(view) {
      const s = proposalState(view.state);
      const body = doc.body.classList;
      body.toggle("ai-pending", s.list.length > 0 || busyOn);
      if (busyOn) {
        place();
        return;
      }
      if (paused) return;
      const readyList = s.list.filter((p) => !p.streaming);
      if (s.list.length === 1 && readyList.length === 1) {
        const p = readyList[0]!;
        if (shownFor === p.id && bar) place();
        else showReady(view, p);
      } else if (bar) {
        hide();
      }
    },
    pause(on) {
      paused = on;
    },
  };
}
