// The outline of a long document whose rich editor is still taking the text
// in: the entries are read from the text, and the one marked is the heading
// of the place the editor opened at, then of what its first screens show as
// the user scrolls. A click on an entry goes to the heading at once when the
// editor has it rendered already, without waiting for the rest of the text.

import type { HeadingEntry } from "../editor/handle";

/** Index of the last heading at or before `offset` in `text` (headings read from it carry 1-based line numbers); -1 when none. */
export function headingAtOffset(headings: readonly HeadingEntry[], text: string, offset: number): number {
  let line = 1;
  for (let i = text.indexOf("\n"); i >= 0 && i < offset; i = text.indexOf("\n", i + 1)) line++;
  let found = -1;
  for (let i = 0; i < headings.length; i++) {
    const at = (headings[i] as { line?: unknown }).line;
    if (typeof at !== "number" || at > line) break;
    found = i;
  }
  return found;
}

/** Where 1-based line `line` of `text` starts (the text's end past its last line). */
export function lineStart(text: string, line: number): number {
  let at = 0;
  for (let n = 1; n < line; n++) {
    const next = text.indexOf("\n", at);
    if (next < 0) return text.length;
    at = next + 1;
  }
  return at;
}

const squeeze = (s: string) => s.replace(/\s+/g, " ").trim();

/** The entry with the text `text` nearest to entry `near` (the one marked now); -1 when none has it. */
export function entryNamed(headings: readonly HeadingEntry[], text: string, near: number): number {
  const wanted = squeeze(text);
  let best = -1;
  headings.forEach((h, i) => {
    if (squeeze(h.text) === wanted && (best < 0 || Math.abs(i - near) < Math.abs(best - near))) best = i;
  });
  return best;
}

const HEADINGS = "h1, h2, h3, h4, h5, h6";

/** The last heading element in `root` whose top lies at or above `line` (screen pixels), when one is rendered. */
export function headingAboveLine(root: HTMLElement, line: number): HTMLElement | null {
  let last: HTMLElement | null = null;
  for (const el of root.querySelectorAll<HTMLElement>(HEADINGS)) {
    if (el.getBoundingClientRect().top > line) break;
    last = el;
  }
  return last;
}

/** The first rendered heading element in `root` reading `text`; null when none is rendered. */
export function renderedHeading(root: HTMLElement, text: string): HTMLElement | null {
  const wanted = squeeze(text);
  for (const el of root.querySelectorAll<HTMLElement>(HEADINGS)) if (squeeze(el.textContent ?? "") === wanted) return el;
  return null;
}

