// What the AI components share on a page: the store, the toast and the
// proposal bar. Set once by the page wiring (and by tests).
import type { EditorView } from "@milkdown/kit/prose/view";
import type { AiStore } from "./store";

export interface BarRange {
  from: number;
  to: number;
}

export interface ProposalBar {
  /** The busy bar of a running rewrite, with its stop button. */
  busy(view: EditorView, note: string, stop: () => void, range: BarRange): void;
  note(text: string): void;
  hide(): void;
  /** Shows the ready bar when exactly one proposal is left, else hides it. */
  refresh(view: EditorView): void;
  /** While a per-paragraph run lasts, the single-proposal bar waits. */
  pause(on: boolean): void;
}

export interface AiEnv {
  store: AiStore;
  toast(text: string, duration?: number): void;
  bar: ProposalBar;
}

let current: AiEnv | null = null;

export function setAiEnv(env: AiEnv | null): void {
  current = env;
}

export function aiEnv(): AiEnv {
  if (!current) throw new Error("the AI features are not set up");
  return current;
}

export const hasAiEnv = () => current !== null;

/** The text of a failure: the shell rejects with its error text. */
export const errorText = (e: unknown): string => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
