// The tidy's own rules: how a plain line reads (title, heading, list item,
// quote, paragraph), how lines go to the AI in chunks, how labels become
// Markdown again, and the check that the words did not change.

export type LineLabel = "h1" | "h2" | "h3" | "ul" | "ol" | "quote" | "p" | "cont" | "blank" | "keep";
export const LINE_LABELS: ReadonlySet<string> = new Set(["h1", "h2", "h3", "ul", "ol", "quote", "p", "cont", "blank", "keep"]);

export const CHUNK_LINES = 80;
export const CHUNK_CHARS = 4000;
export const LONG_LINE = 202;

const MARKDOWN_START = /^(?:#{1,6}\s|[-*+]\s|\d+[.)]\s|>|```|~~~|\|.*\||!?\[.*\]\(|<\w)/;
const ALWAYS_KEEP = /^(?:```|~~~|\|.*\||!?\[.*\]\(|<\w)|^[-*_]{3,}\s*$/;
const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const END_PUNCT = /[。！？!?；;，,：:、.…)）”"']$/;
const WIDE = /[\u3000-\u9fff\uff00-\uffef]/;
const PART = /^第[一二三四五六七八九十百零\d]+[章部篇]\s*\S/;
const CHINESE_NUMBER = /^[一二三四五六七八九十]+[、．.]\s*\S/;
const BRACKET_NUMBER = /^[（(][一二三四五六七八九十]+[）)]\s*\S/;
const DECIMAL = /^\d+\.\d+(?:\.\d+)?\s*\S/;
const BULLET = /^[•·●○▪■□◆◇\-*+]\s*\S/;
const NUMBER = /^(?:\d+[.、)）](?!\d)|[①-⑩][.、)）])\s*\S/;
const QUOTE = /^[>＞]\s*\S/;
const HEADING_MARKER = /^#{1,6}\s*/;
const LIST_MARKER = /^(?:[•·●○▪■□◆◇\-*+]\s*|[>＞]\s*|(?:\d+[.、)）](?!\d)|[①-⑩][.、)）])\s*)/;

const length = (s: string) => [...s].length;

export function splitLines(markdown: string): string[] {
  return markdown.replace(/\r\n?/g, "\n").split("\n").map((l) => l.replace(/\s+$/, ""));
}

/** Lines inside fenced blocks (fences included) are marked. */
export function fenceMarks(lines: readonly string[]): boolean[] {
  const marks = lines.map(() => false);
  let open: { char: string; size: number } | null = null;
  lines.forEach((line, i) => {
    if (!open) {
      const m = FENCE.exec(line);
      if (m) {
        open = { char: m[1]![0]!, size: m[1]!.length };
        marks[i] = true;
      }
      return;
    }
    const t = line.trim();
    if (t !== "") marks[i] = true;
    if (t.length >= open.size && [...t].every((c) => c === open!.char)) open = null;
  });
  return marks;
}

const shortEnough = (t: string) => length(t) <= 40 && !END_PUNCT.test(t);

export function ruleLabel(line: string, prev: string | null, next: string | undefined): LineLabel {
  const t = line.trim();
  if (t === "") return "blank";
  if (MARKDOWN_START.test(t)) return "keep";
  if (PART.test(t)) return "h1";
  if (DECIMAL.test(t) && shortEnough(t)) return "h3";
  if (CHINESE_NUMBER.test(t) && shortEnough(t)) return "h2";
  if (BRACKET_NUMBER.test(t) && shortEnough(t)) return "h3";
  if (QUOTE.test(t)) return "quote";
  if (BULLET.test(t)) return "ul";
  if (NUMBER.test(t)) return "ol";
  const first = prev === null;
  const titleSpot = first || (prev!.trim() === "" && next !== undefined && next.trim() !== "");
  const limit = WIDE.test(t) ? 24 : 60;
  if (titleSpot && length(t) <= limit && !END_PUNCT.test(t)) return first ? "h1" : "h2";
  return "p";
}

export function ruleLabels(lines: readonly string[]): LineLabel[] {
  const fenced = fenceMarks(lines);
  let seen = false;
  return lines.map((line, i) => {
    const label = fenced[i] ? "keep" : ruleLabel(line, seen ? (lines[i - 1] ?? "") : null, lines[i + 1]);
    if (line.trim() !== "") seen = true;
    return label;
  });
}

export interface Chunk {
  start: number;
  end: number;
}

export function chunkLines(lines: readonly string[]): Chunk[] {
  const chunks: Chunk[] = [];
  let start = 0;
  while (start < lines.length) {
    let end = start + 1;
    let total = length(lines[start]!) + 1;
    while (end < lines.length && end - start < CHUNK_LINES) {
      const add = length(lines[end]!) + 1;
      if (total + add > CHUNK_CHARS) break;
      total += add;
      end++;
    }
    if (end < lines.length && end - start > 1) {
      const mid = start + Math.floor((end - start) / 2);
      for (let i = end - 1; i > mid; i--) {
        if (lines[i]!.trim() === "") {
          end = i + 1;
          break;
        }
      }
    }
    chunks.push({ start, end });
    start = end;
  }
  return chunks;
}

/** Whether a chunk has lines the rules leave to the AI. */
export function chunkNeedsAi(labels: readonly LineLabel[], lines: readonly string[], chunk: Chunk): boolean {
  for (let i = chunk.start; i < chunk.end; i++) if (lines[i]!.trim() !== "" && labels[i] !== "keep") return true;
  return false;
}

export function shortenForAi(line: string): string {
  const chars = [...line];
  return chars.length > LONG_LINE ? chars.slice(0, 160).join("") + "…" + chars.slice(-40).join("") : line;
}

/** The AI's labels for a chunk, or null when they do not fit its lines. */
export function checkAiLabels(reply: unknown, lines: readonly string[]): LineLabel[] | null {
  if (!Array.isArray(reply) || reply.length !== lines.length) return null;
  const out: LineLabel[] = [];
  for (let i = 0; i < lines.length; i++) {
    const label = String(reply[i] ?? "").trim().toLowerCase();
    if (!LINE_LABELS.has(label)) return null;
    if ((label === "blank") !== (lines[i]!.trim() === "")) return null;
    out.push(label as LineLabel);
  }
  return out;
}

/** One title: after the first level-one heading every further one becomes level two. */
export function singleTitle(labels: readonly LineLabel[], lines: readonly string[]): LineLabel[] {
  let title = false;
  return labels.map((label, i) => {
    if (label === "keep" && /^#\s+\S/.test(lines[i]!.trim())) {
      title = true;
      return label;
    }
    if (label !== "h1") return label;
    if (title) return "h2";
    title = true;
    return label;
  });
}

interface Item {
  kind: LineLabel;
  text: string;
  number: number;
  gap: boolean;
}

const wideEdge = (a: string, b: string) => WIDE.test(a.slice(-1)) || WIDE.test(b.slice(0, 1));

function listNumber(line: string): number | null {
  const t = line.trim();
  const digits = /^(\d+)[.、)）]/.exec(t);
  if (digits) return Math.min(Number(digits[1]), 999_999_999);
  const circled = /^([①-⑩])/.exec(t);
  return circled ? circled[1]!.charCodeAt(0) - 0x2460 + 1 : null;
}

export function rebuild(lines: readonly string[], labels: readonly LineLabel[]): string {
  const fenced = fenceMarks(lines);
  const items: Item[] = [];
  let gap = false;
  let lastNumber = 0;
  lines.forEach((line, i) => {
    const t = line.trim();
    let label: LineLabel = labels[i] ?? "p";
    if (t === "") label = "blank";
    else if (fenced[i] || ALWAYS_KEEP.test(t)) label = "keep";
    if (label === "blank") {
      lastNumber = 0;
      gap = true;
      return;
    }
    const prev = items[items.length - 1];
    if (label === "cont" && prev && ["p", "ul", "ol", "quote"].includes(prev.kind)) {
      prev.text += (wideEdge(prev.text, t) ? "" : " ") + t;
      gap = false;
      return;
    }
    const kind: LineLabel = label === "cont" ? "p" : label;
    let text: string;
    if (kind === "keep") text = line;
    else if (kind === "h1" || kind === "h2" || kind === "h3") text = t.replace(/^[#\s]+/, "");
    else if (kind === "ul" || kind === "ol" || kind === "quote") text = t.replace(LIST_MARKER, "");
    else text = t;
    let number = 0;
    if (kind === "ol") {
      // A list keeps the number it started with; CommonMark shows it.
      number = prev?.kind === "ol" && lastNumber > 0 ? lastNumber + 1 : listNumber(line) ?? 1;
      lastNumber = number;
    } else {
      lastNumber = 0;
    }
    items.push({ kind, text, number, gap });
    gap = false;
  });
  const form = (item: Item) => {
    switch (item.kind) {
      case "h1": return "# " + item.text;
      case "h2": return "## " + item.text;
      case "h3": return "### " + item.text;
      case "ul": return "- " + item.text;
      case "ol": return `${item.number}. ${item.text}`;
      case "quote": return "> " + item.text;
      default: return item.text;
    }
  };
  const out: string[] = [];
  items.forEach((item, i) => {
    const prev = items[i - 1];
    if (prev) {
      const together =
        (prev.kind === item.kind && (item.kind === "ul" || item.kind === "ol" || item.kind === "quote") && !item.gap) ||
        (prev.kind === "keep" && item.kind === "keep" && !item.gap);
      if (!together) out.push("");
    }
    out.push(form(item));
  });
  return out.join("\n") + "\n";
}

/** The words of a text: each line without its leading marks, all white space removed. */
export function wordForm(text: string): string {
  return splitLines(text)
    .map((line) => line.replace(/^\s+/, "").replace(HEADING_MARKER, "").replace(LIST_MARKER, ""))
    .join("")
    .replace(/\s+/g, "");
}

export function sameWords(result: string, original: string): boolean {
  return wordForm(result) === wordForm(original);
}

/** Whether to offer the tidy for a text. */
export function worthTidying(markdown: string, aiAvailable: boolean): boolean {
  if (markdown.trim().length < 10) return false;
  const lines = splitLines(markdown);
  const labels = ruleLabels(lines);
  const structured = labels.filter((l) => l === "h1" || l === "h2" || l === "h3" || l === "ul" || l === "ol" || l === "quote").length;
  if (structured >= 2) return true;
  return aiAvailable && markdown.length >= 300 && !labels.includes("keep") && lines.filter((l) => l.trim() !== "").length >= 4;
}
