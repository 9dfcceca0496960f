// The `ai-proposal` editor plug-in: its state, decorations, keys, and the
// view that keeps the bar, the review panel and the body classes in step.
import { Plugin } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";
import { aiEnv, hasAiEnv } from "./env";
import {
  PROPOSAL_KEY,
  acceptProposal,
  currentProposal,
  proposalDecorations,
  proposalPluginState,
  proposalState,
  rejectProposal,
  rewriteRunning,
  stopRewrite,
  type ProposalState,
} from "./proposals";
import { createProposalReview } from "./review";

const signature = (s: ProposalState) => s.list.map((p) => `${p.id}:${p.from}:${p.to}:${p.streaming ? 1 : 0}`).join("|");

export function proposalPlugin(): Plugin<ProposalState> {
  return new Plugin<ProposalState>({
    key: PROPOSAL_KEY,
    state: proposalPluginState(),
    props: {
      decorations: (state) => proposalDecorations(state),
      handleKeyDown(view, event) {
        if (event.isComposing) return false;
        if (event.key === "Escape") {
          if (rewriteRunning()) return stopRewrite();
          if (currentProposal(view.state)) return rejectProposal(view);
          return false;
        }
        if (event.key === "Enter" && (event.ctrlKey || event.metaKey) && currentProposal(view.state)) {
          acceptProposal(view);
          return true;
        }
        return false;
      },
    },
    view(view: EditorView) {
      const review = createProposalReview(view);
      let last = "";
      return {
        update(v, prev) {
          if (!hasAiEnv()) return;
          const s = proposalState(v.state);
          const sig = signature(s);
          const bar = aiEnv().bar;
          if (sig !== last) {
            last = sig;
            const readyList = s.list.filter((p) => !p.streaming);
            if (s.focus && !readyList.some((p) => p.id === s.focus)) {
              v.dispatch(v.state.tr.setMeta(PROPOSAL_KEY, { focus: null }));
              return;
            }
            review.update([...readyList].sort((a, b) => a.from - b.from), currentProposal(v.state)?.id ?? null);
            bar.refresh(v);
          } else if (v.state.doc !== prev.doc || proposalState(prev).list !== s.list) {
            bar.refresh(v);
          }
        },
        destroy() {
          review.destroy();
          if (hasAiEnv()) aiEnv().bar.hide();
          view.dom.ownerDocument.body.classList.remove("ai-pending");
        },
      };
    },
  });
}
