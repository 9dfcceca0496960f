// What the source editor works out from its text alone: the heading list, the
// marker toggles of the formatting commands and the find matches. Kept apart
// from CodeMirror so the rules can be checked on plain strings.

import type { SourceHeading } from "../editor/handle";

const FENCE = /^\s{0,3}(`{3,}|~{3,})/;
const WHITE = /\s/;
const HEADING = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/;

const ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0" };
const plainCache = new Map<string, string>();

/**
 * A heading's Markdown as the rich view shows it: code without its
 * backticks, links as their text, pictures (badges) and raw HTML tags as
 * nothing, emphasis without its markers, escapes and entities resolved.
 */
export function headingText(markdown: string): string {
  if (!/[`!\[\]<>*_~\\&]/.test(markdown)) return markdown;
  const cached = plainCache.get(markdown);
  if (cached !== undefined) return cached;
  // Code spans first, set aside so that nothing inside them is read as markup.
  const codes: string[] = [];
  let text = markdown.replace(/(`+)(?!`)([\s\S]*?[^`])\1(?!`)/g, (_m, _ticks: string, code: string) => {
    codes.push(code.length > 2 && code.startsWith(" ") && code.endsWith(" ") ? code.slice(1, -1) : code);
    return `\u0000${codes.length - 1}\u0000`;
  });
  // Escaped characters likewise: they are text, never markup.
  text = text.replace(/\\([!-\/:-@[-`{-~])/g, (_m, ch: string) => {
    codes.push(ch);
    return `\u0000${codes.length - 1}\u0000`;
  });
  text = text
    .replace(/!\[[^\]]*\](?:\([^)]*\)|\[[^\]]*\])?/g, "")
    .replace(/\[([^\]]*)\](?:\([^)]*\)|\[[^\]]*\])/g, "$1")
    .replace(/<((?:https?|mailto):[^>\s]*)>/gi, "$1")
    .replace(/<\/?[A-Za-z][^>]*>/g, "")
    .replace(/(\*\*|__|~~)(?=\S)([\s\S]*?\S)\1/g, "$2")
    .replace(/\*(?=\S)([\s\S]*?\S)\*/g, "$1")
    .replace(/(^|[^\p{L}\p{N}])_(?=\S)([\s\S]*?\S)_(?![\p{L}\p{N}])/gu, "$1$2")
    .replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, name: string) => {
      if (name[0] === "#") {
        const code = name[1] === "x" || name[1] === "X" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
        return Number.isFinite(code) && code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
      }
      return ENTITIES[name.toLowerCase()] ?? whole;
    })
    .replace(/\u0000(\d+)\u0000/g, (_m, i: string) => codes[Number(i)] ?? "")
    .replace(/\s+/g, " ")
    .trim();
  if (plainCache.size > 2000) plainCache.clear();
  plainCache.set(markdown, text);
  return text;
}

/** Headings line by line; fence lines and the lines inside a fence are skipped. */
export function sourceHeadings(text: string | Iterable<string>): SourceHeading[] {
  const out: SourceHeading[] = [];
  let fence: string | null = null;
  let line = 0;
  for (const content of typeof text === "string" ? text.split("\n") : text) {
    line += 1;
    // Only a line whose first character past up to three spaces is "#", "`", "~"
    // or more white space can be a heading or a fence: the rest skip both
    // patterns (a long text has hundreds of thousands of lines).
    let at = 0;
    while (at < 3 && content.charCodeAt(at) === 32) at += 1;
    const c = content.charCodeAt(at);
    if (c !== 35 && c !== 96 && c !== 126 && !(c <= 32 || WHITE.test(content.charAt(at)))) continue;
    const marker = FENCE.exec(content)?.[1];
    if (marker) {
      // Any run of the open fence's own character closes it, whatever its length.
      if (fence === null) fence = marker[0]!;
      else if (marker[0] === fence) fence = null;
    } else if (fence === null) {
      const m = HEADING.exec(content);
      if (m) out.push({ level: m[1]!.length, text: headingText(m[2]!), line });
    }
  }
  return out;
}

export type Marker = "**" | "*" | "~~" | "`";

export const COMMAND_MARKERS: Readonly<Record<string, Marker>> = {
  bold: "**",
  italic: "*",
  strikethrough: "~~",
  "inline-code": "`",
};

/**
 * The replacement for one selected range: a range already wrapped in the
 * marker loses it, any other is wrapped. `from`/`to` of the new selection are
 * relative to the range's start: after the opening marker for an empty range,
 * the whole replacement otherwise.
 */
export function toggleMarker(selected: string, marker: Marker): { text: string; anchor: number; head: number } {
  const m = marker.length;
  if (selected.length >= 2 * m && selected.startsWith(marker) && selected.endsWith(marker)) {
    const text = selected.slice(m, selected.length - m);
    return { text, anchor: 0, head: text.length };
  }
  const text = marker + selected + marker;
  if (selected === "") return { text, anchor: m, head: m };
  return { text, anchor: 0, head: text.length };
}

export interface Match {
  from: number;
  to: number;
}

/** Case-insensitive matches from left to right without overlaps; none for an empty query. */
export function findMatches(text: string, query: string): Match[] {
  if (query === "") return [];
  const hay = text.toLowerCase();
  const needle = query.toLowerCase();
  const out: Match[] = [];
  let at = hay.indexOf(needle);
  while (at >= 0) {
    out.push({ from: at, to: at + needle.length });
    at = hay.indexOf(needle, at + needle.length);
  }
  return out;
}
