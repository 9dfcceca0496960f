// The text views hold a file's lines without their line breaks (CodeMirror
// splits at CRLF, LF and CR alike and joins with LF). Written back that way,
// one letter typed into a CRLF file would change every line of it. The file's
// text is therefore rebuilt from the changes made since it was opened: what
// the user did not touch is copied from the file byte for byte, and what they
// typed takes the file's own line break.

import { ChangeSet, type Text } from "@codemirror/state";

export interface FileText {
  /** The file's text with the changes that led to `doc`, or `doc` with the file's line break when they are unknown. */
  of(doc: Text): string;
  /** Notes the changes that turned `before` into `after`. */
  changed(before: Text, after: Text, changes: ChangeSet): void;
}

const BREAK = /\r\n?|\n/;

/** The file's line break: its first one, LF for a text without any. */
export function lineBreakOf(raw: string): string {
  return BREAK.exec(raw)?.[0] ?? "\n";
}

/** Where the CRLF pairs of `raw` lie in the view's text, ascending (each counts as one character there). */
function pairsAt(raw: string): number[] {
  const at: number[] = [];
  for (let i = raw.indexOf("\r\n"); i >= 0; i = raw.indexOf("\r\n", i + 2)) at.push(i - at.length);
  return at;
}

/** How many of the ascending `pairs` lie before view offset `offset`. */
function pairsBefore(pairs: readonly number[], offset: number): number {
  let lo = 0;
  let hi = pairs.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (pairs[mid]! < offset) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** Follows the view's documents from `opened`, which shows `raw`. */
export function fileText(raw: string, opened: Text): FileText {
  // A file of LF breaks alone is the view's text as it stands.
  if (!raw.includes("\r")) return { of: (doc) => doc.toString(), changed: () => undefined };
  const eol = lineBreakOf(raw);
  const since = new WeakMap<Text, ChangeSet>([[opened, ChangeSet.empty(opened.length)]]);
  let pairs: number[] | null = null;
  const rawAt = (offset: number) => offset + pairsBefore((pairs ??= pairsAt(raw)), offset);
  return {
    changed(before, after, changes) {
      const earlier = since.get(before);
      if (earlier && !since.has(after)) since.set(after, earlier.compose(changes));
    },
    of(doc) {
      const changes = since.get(doc);
      if (!changes) return doc.sliceString(0, doc.length, eol);
      if (changes.empty) return raw;
      const out: string[] = [];
      let kept = 0;
      changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
        out.push(raw.slice(rawAt(kept), rawAt(fromA)), inserted.sliceString(0, inserted.length, eol));
        kept = toA;
      });
      out.push(raw.slice(rawAt(kept)));
      return out.join("");
    },
  };
}
