// The review panel: once two or more proposals are ready, one row each with
// accept and reject, and accept-all / reject-all at the foot. Collapsing it
// lasts until the list is empty again.
import type { EditorView } from "@milkdown/kit/prose/view";
import { isComposing } from "../keys";
import { acceptAllProposals, acceptProposal, focusProposal, rejectAllProposals, rejectProposal, type AiProposal } from "./proposals";

export const TEXT = {
  label: "AI 改写建议",
  head: "AI 建议",
  collapse: "收起（建议保留在文档里）",
  foot: "逐条采纳，或一次全收",
  acceptAll: "全部采纳",
  rejectAll: "全部拒绝",
  accept: "采纳",
  reject: "拒绝",
  defaultLabel: "改写",
} as const;

export const REVIEW_CUT = 60;

export function shorten(text: string, limit = REVIEW_CUT): string {
  const flat = text.replace(/\s+/g, " ").trim();
  const chars = [...flat];
  return chars.length > limit ? chars.slice(0, limit).join("") + "…" : flat;
}

export interface ProposalReview {
  update(list: readonly AiProposal[], active: string | null): void;
  destroy(): void;
}

export function createProposalReview(view: EditorView): ProposalReview {
  const doc = view.dom.ownerDocument;
  let panel: HTMLElement | null = null;
  let collapsed = false;

  const button = (label: string, className: string, run: () => void, title = "") => {
    const b = doc.createElement("button");
    b.type = "button";
    b.className = className;
    b.textContent = label;
    if (title) b.title = title;
    b.addEventListener("mousedown", (e) => e.preventDefault());
    b.addEventListener("click", run);
    return b;
  };

  function remove() {
    panel?.remove();
    panel = null;
  }

  function draw(list: readonly AiProposal[], active: string | null) {
    if (!panel) {
      panel = doc.createElement("div");
      panel.className = "ai-review";
      panel.setAttribute("role", "dialog");
      panel.setAttribute("aria-label", TEXT.label);
      panel.addEventListener("keydown", (e) => {
        if (e.key !== "Escape" || isComposing(e)) return;
        e.preventDefault();
        e.stopPropagation();
        collapsed = true;
        remove();
        view.focus();
      });
      doc.body.append(panel);
    }
    const head = doc.createElement("div");
    head.className = "ai-review-head";
    const title = doc.createElement("span");
    title.textContent = TEXT.head;
    const count = doc.createElement("span");
    count.className = "ai-review-count";
    count.textContent = String(list.length);
    head.append(
      title,
      count,
      button("×", "ai-review-close", () => {
        collapsed = true;
        remove();
        view.focus();
      }, TEXT.collapse),
    );
    const rows = doc.createElement("div");
    rows.className = "ai-review-rows";
    for (const p of list) {
      const row = doc.createElement("div");
      row.className = "ai-review-row" + (p.id === active ? " is-active" : "");
      const jump = button("", "ai-review-jump", () => focusProposal(view, p.id), p.instruction);
      const label = doc.createElement("span");
      label.className = "ai-review-label";
      label.textContent = p.label || TEXT.defaultLabel;
      const old = doc.createElement("span");
      old.className = "ai-review-old";
      old.textContent = shorten(p.source);
      const now = doc.createElement("span");
      now.className = "ai-review-new";
      now.textContent = shorten(p.text);
      jump.append(label, old, now);
      row.append(jump, button(TEXT.accept, "ai-review-accept", () => acceptProposal(view, p.id)), button(TEXT.reject, "ai-review-reject", () => rejectProposal(view, p.id)));
      rows.append(row);
    }
    const foot = doc.createElement("div");
    foot.className = "ai-review-foot";
    const note = doc.createElement("span");
    note.textContent = TEXT.foot;
    foot.append(note, button(TEXT.acceptAll, "ai-review-accept-all", () => acceptAllProposals(view)), button(TEXT.rejectAll, "ai-review-reject-all", () => rejectAllProposals(view)));
    panel.replaceChildren(head, rows, foot);
  }

  return {
    update(list, active) {
      if (list.length === 0) collapsed = false;
      if (list.length < 2 || collapsed) return remove();
      draw(list, active);
    },
    destroy: remove,
  };
}
