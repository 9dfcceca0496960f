// The reader's paging, run in its worker: the token stream cut into virtual
// pages with estimated heights, big tables and code blocks sliced, footnote
// definitions set aside as note pages, and what a page renders to, how often
// a query occurs on it and how many words the document has.

import { normalise } from "../markdown/line-breaks";
import type { Marked, Token, Tokens } from "marked";
import { footnoteId, HEADING_ID, isBlockToken, isMathLanguage, createSlugger, plainText, type FootnoteDefToken } from "./markdown";
import { lexInPieces, type LazyInline } from "./pieces";

export const PAGE_TEXT_LIMIT = 4800;
export const PAGE_TOKEN_LIMIT = 38;
export const BIG_TABLE_ROWS = 32;
export const BIG_CODE_CHARS = 9600;
export const CODE_SLICE_LINES = 120;
export const LEAD_THRESHOLD = 9600;
export const LEAD_CHARS = 6500;
export const LEAD_TOKENS = 28;
export const MIN_PAGE_HEIGHT = 32;
export const NOTE_PAGE_HEIGHT = 75;

/** A token with where it starts in the text and which reader block it is (-1: not a block). */
export interface Placed {
  token: Token;
  offset: number;
  block: number;
  /** Its inline texts in the page's `inline`, [textsFrom, textsTo), tokenised only while the page is worked on. */
  textsFrom?: number;
  textsTo?: number;
}

export interface ReaderPage {
  tokens: Placed[];
  offset: number;
  height: number;
  /** The first block on the page (the block before it when it starts with none). */
  block: number;
  table?: boolean;
  note?: { id: string; label: string };
  /** Lower-cased searchable text, built on the first search. */
  search?: string;
  /** Where the inline tokens of the page's tokens are made when needed (absent: they are in place). */
  inline?: LazyInline;
}

export interface ReaderHeading {
  id: string;
  text: string;
  level: number;
  pos: number;
  page: number;
}

export interface Paged {
  pages: ReaderPage[];
  headings: ReaderHeading[];
}

/** The page that holds offset `at` of the normalised text (a text page, never a note). */
export function pageAt(pages: readonly ReaderPage[], at: number): number {
  let found = 0;
  for (let i = 0; i < pages.length && !pages[i]!.note && pages[i]!.offset <= at; i++) found = i;
  return found;
}

const lineBreaks = (s: string) => {
  let n = 0;
  for (let i = s.indexOf("\n"); i >= 0; i = s.indexOf("\n", i + 1)) n += 1;
  return n;
};

/** Estimated pixels of one token. */
export function tokenHeight(token: Token): number {
  if (token.type === "space") return 0;
  if (token.type === "heading") return 68;
  const text = (token as { text?: string }).text ?? token.raw;
  return 15 + 27 * Math.max(lineBreaks(text) + 1, Math.ceil(token.raw.length / 65));
}

const tableSearchText = (rows: Tokens.TableCell[][]) => rows.map((row) => row.map((cell) => cell.text).join(" ")).join("\n");

/** Pages of a whole text. `marked` must be the reader's instance (its extensions define the tokens). */
export function paginate(text: string, marked: Marked): Paged {
  const src = normalise(text);
  const { tokens, offsets, inline } = lexInPieces(src, marked, { lazyInline: true });
  const store = inline!;
  let next = 0;
  const slug = createSlugger();
  const pages: ReaderPage[] = [];
  const headings: ReaderHeading[] = [];
  const notes = new Map<string, { label: string; text: string }>();
  let current: ReaderPage | null = null;
  let chars = 0;
  let block = -1;

  const close = () => {
    if (current && current.tokens.length > 0) pages.push(current);
    current = null;
    chars = 0;
  };
  const single = (page: Omit<ReaderPage, "block">) => {
    close();
    pages.push({ ...page, block });
  };

  for (const [i, token] of tokens.entries()) {
    const at = offsets[i]!;
    // Its inline texts are gone through in order now, tokenised where a heading needs its plain text or
    // the state they leave is wanted, and dropped after.
    const from = next;
    while (next < store.length && store.owner(next) === i) store.first(next++, token.type === "heading");
    try {
      placeToken(token, at, from, next);
    } finally {
      store.clear(from, next);
    }
  }

  function placeToken(token: Token, at: number, textsFrom: number, textsTo: number) {
    const texts = textsFrom < textsTo ? { textsFrom, textsTo } : {};
    if (token.type === "footnoteDef") {
      const def = token as FootnoteDefToken;
      const id = footnoteId(def.label);
      if (!notes.has(id)) notes.set(id, { label: def.label, text: def.text });
      return;
    }
    if (isBlockToken(token)) block += 1;

    if (token.type === "table" && (token as Tokens.Table).rows.length > BIG_TABLE_ROWS) {
      const table = token as Tokens.Table;
      const count = table.rows.length;
      for (let first = 0; first < count; first += BIG_TABLE_ROWS) {
        const rows = table.rows.slice(first, first + BIG_TABLE_ROWS);
        const slice = { ...table, rows, raw: tableSearchText(rows) } as Tokens.Table;
        const sliceOffset = at + Math.floor((table.raw.length * first) / count);
        single({ tokens: [{ token: slice, offset: sliceOffset, block, ...texts }], offset: sliceOffset, height: 55 + 34 * rows.length, table: true, inline: store });
      }
      return;
    }
    if (token.type === "code" && (token as Tokens.Code).text.length > BIG_CODE_CHARS && !isMathLanguage((token as Tokens.Code).lang)) {
      const code = token as Tokens.Code;
      const lines = code.text.match(/[^\n]*\n|[^\n]+$/g) ?? [];
      const textStart = at + Math.max(0, token.raw.indexOf(code.text));
      let lineOffset = textStart;
      for (let first = 0; first < lines.length; first += CODE_SLICE_LINES) {
        const chunk = lines.slice(first, first + CODE_SLICE_LINES);
        const joined = chunk.join("");
        const slice = { ...code, text: joined.replace(/\n$/, ""), raw: joined } as Tokens.Code;
        single({ tokens: [{ token: slice, offset: lineOffset, block }], offset: lineOffset, height: 42 + 24 * chunk.length });
        lineOffset += joined.length;
      }
      return;
    }

    if (current && current.tokens.length > 0 && (chars >= PAGE_TEXT_LIMIT || current.tokens.length >= PAGE_TOKEN_LIMIT)) close();
    if (!current) current = { tokens: [], offset: at, height: 0, block: Math.max(block, 0), inline: store };
    if (token.type === "heading") {
      const heading = token as Tokens.Heading;
      const plain = plainText(heading);
      const id = slug(plain);
      (heading as unknown as { [HEADING_ID]: string })[HEADING_ID] = id;
      headings.push({ id, text: plain, level: heading.depth, pos: at, page: pages.length });
    }
    current.tokens.push({ token, offset: at, block: isBlockToken(token) ? block : -1, ...texts });
    current.height += tokenHeight(token);
    chars += token.raw.length;
  }
  close();
  for (const page of pages) page.height = Math.max(MIN_PAGE_HEIGHT, page.height);

  for (const [id, note] of notes) {
    const noteTokens = marked.lexer(note.text);
    pages.push({
      tokens: noteTokens.map((token) => ({ token, offset: src.length, block: -1 })),
      offset: src.length,
      height: NOTE_PAGE_HEIGHT,
      block: Math.max(block, 0),
      note: { id, label: note.label },
    });
  }
  if (pages.length === 0) pages.push({ tokens: [], offset: 0, height: MIN_PAGE_HEIGHT, block: 0 });
  return { pages, headings };
}

/** Reference definitions on one line each: written in front of a lead from the middle of a text, its links resolve. */
const ONE_LINE_DEFINITION = /^ {0,3}\[(?:[^\]\\\n]|\\.)+\]:[^\n]*$/gm;

/**
 * The lead of a long text: a few tokens of it, big tables cut short, shown
 * while the whole text is paged. From its start, or from `at` (an offset in
 * the text with its line breaks normalised, where a block starts).
 */
export function renderLead(text: string, marked: Marked, at = 0): string | null {
  if (text.length <= LEAD_THRESHOLD) return null;
  const slug = createSlugger();
  let lexed: Token[];
  if (at > 0) {
    const whole = normalise(text);
    // Each on a block of its own: a line that only looks like one ends there instead of taking the next ones in.
    const definitions = (whole.match(ONE_LINE_DEFINITION) ?? []).map((line) => `${line}\n\n`).join("");
    // What the definitions make themselves (lines that are none show as text) is not the lead's.
    const before = definitions === "" ? 0 : marked.lexer(definitions).length;
    lexed = marked.lexer(definitions + whole.slice(at, at + LEAD_CHARS)).slice(before);
  } else lexed = marked.lexer(normalise(text.slice(0, LEAD_CHARS)));
  const tokens = lexed
    .filter((token) => token.type !== "def")
    .slice(0, LEAD_TOKENS)
    .map((token) => {
      if (token.type === "table" && (token as Tokens.Table).rows.length > BIG_TABLE_ROWS) {
        return { ...token, rows: (token as Tokens.Table).rows.slice(0, BIG_TABLE_ROWS) } as Token;
      }
      if (token.type === "heading") (token as unknown as { [HEADING_ID]: string })[HEADING_ID] = slug(plainText(token));
      return token;
    });
  return marked.parser(tokens);
}

/** The cells' token lists of a table: a slice of a big one tokenises only its own rows. */
function cellLists(table: Tokens.Table): Set<Token[]> {
  const lists = new Set<Token[]>();
  for (const cell of table.header) lists.add(cell.tokens);
  for (const row of table.rows) for (const cell of row) lists.add(cell.tokens);
  return lists;
}

/** Runs `work` with the inline tokens of the page's tokens (those `needs` takes) in place, and drops them after. */
function withInline<T>(page: ReaderPage, work: () => T, needs: (token: Token) => boolean = () => true): T {
  const store = page.inline;
  if (!store) return work();
  const made: Placed[] = [];
  try {
    for (const placed of page.tokens) {
      const { token, textsFrom, textsTo } = placed;
      if (textsFrom === undefined || textsTo === undefined || !needs(token)) continue;
      made.push(placed);
      if (page.table) {
        const lists = cellLists(token as Tokens.Table);
        store.fill(textsFrom, textsTo, (list) => lists.has(list));
      } else store.fill(textsFrom, textsTo);
    }
    return work();
  } finally {
    for (const { textsFrom, textsTo } of made) store.clear(textsFrom!, textsTo!);
  }
}

const escapeAttr = (n: number) => String(Math.trunc(n));

/**
 * HTML of one page. Each top-level element carries where its token starts in
 * the text and its block number, so a view switch can find the same block.
 */
export function renderPage(page: ReaderPage, marked: Marked): string {
  return withInline(page, () => renderTokens(page, marked));
}

function renderTokens(page: ReaderPage, marked: Marked): string {
  const parts: string[] = [];
  for (const { token, offset, block } of page.tokens) {
    if (token.type === "space") continue;
    const html = marked.parser([token]);
    const tagged = html.replace(/^(\s*)<([a-zA-Z][\w-]*)/, `$1<$2 data-offset="${escapeAttr(offset)}"${block >= 0 ? ` data-block="${escapeAttr(block)}"` : ""}`);
    parts.push(tagged);
  }
  const body = parts.join("");
  if (page.table) return `<div class="reader-table">${body}</div>`;
  if (page.note) {
    return `<aside class="reader-note" id="${page.note.id}"><sup>${page.note.label.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`)}</sup>${body}</aside>`;
  }
  return body;
}

/** Non-overlapping occurrences of `query` (lower-cased) in each page's raw text; all 0 for an empty query. */
export function countMatches(pages: ReaderPage[], query: string): number[] {
  const needle = query.toLowerCase();
  return pages.map((page) => {
    if (needle === "") return 0;
    page.search ??= page.tokens.map((p) => p.token.raw).join("").toLowerCase();
    let n = 0;
    for (let at = page.search.indexOf(needle); at >= 0; at = page.search.indexOf(needle, at + needle.length)) n += 1;
    return n;
  });
}

// One Han character, or a run of letters and digits that takes in Han characters right after it.
const WORD = /\p{Script=Han}|[\p{L}\p{N}]+\p{Script=Han}*/gu;

const countsInline = (token: Token) => token.type === "heading" || token.type === "paragraph";

function tokenWords(token: Token): number {
  if (token.type === "space" || token.type === "def") return 0;
  let text: string;
  if (countsInline(token)) text = plainText(token);
  else text = (token as { text?: string }).text ?? token.raw;
  return text.match(WORD)?.length ?? 0;
}

/** Word count of pages [from, to). */
export function countWords(pages: ReaderPage[], from: number, to: number): number {
  let n = 0;
  for (let i = from; i < Math.min(to, pages.length); i += 1) {
    const page = pages[i]!;
    n += withInline(page, () => page.tokens.reduce((sum, { token }) => sum + tokenWords(token), 0), countsInline);
  }
  return n;
}
