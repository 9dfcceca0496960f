// Tokenising a long text in pieces, with the tokens marked gives for the whole
// text. One lexer takes the pieces in turn into one token list, so what
// carries over from block to block (the token before, link definitions, the
// inline state) carries over as it does for the whole text; a piece only
// hides the text after it from the block rules. That matters only for a
// block that runs on past the cut, so cuts are put where no block can: after
// a line of spaces, before a line that starts at the margin and does not
// start a list item. Fenced code, raw HTML, formulas and link definitions
// can still run on over such a line; each piece is checked for them against
// the whole text after it is tokenised and, where one runs on, tokenised
// again up to a cut past its end.

import { Lexer, type Links, type Marked, type Token, type Tokenizer, type Tokens, type TokensList } from "marked";

/** Characters per piece, about: each ends at the first possible cut after this many. */
export const PIECE_CHARS = 16384;

// A line of spaces (or nothing), then a line starting with something else.
const CUT = /\n *\n(?=\S)/g;
const LIST_ITEM = /(?:[*+-]|\d{1,9}[.)])(?:[ \t\n]|$)/y;
const DEF_START = / {0,3}\[/y;

/** The first place at or after `from` where a piece may start; `src.length` when there is none. */
export function nextCut(src: string, from: number): number {
  // From the line break that may open a blank line ending right at `from`.
  CUT.lastIndex = Math.max(0, src.lastIndexOf("\n", from - 2));
  for (let m = CUT.exec(src); m; m = CUT.exec(src)) {
    const at = m.index + m[0].length;
    LIST_ITEM.lastIndex = at;
    if (at >= from && !LIST_ITEM.test(src)) return at;
    CUT.lastIndex = at;
  }
  return src.length;
}

type Queue = { src: string; tokens: Token[] }[];
/** An inline text waiting to be tokenised, with the top-level token it belongs to. */
type Owned = { src: string; tokens: Token[]; owner: number };
type BlockTokenizer = (this: { lexer: Lexer }, src: string, tokens: Token[]) => Tokens.Generic | undefined;

interface Placed {
  /** Where each new token starts. */
  starts: number[];
  /** Link definitions the lexer dropped (a label defined before): where each starts and its text. */
  dropped: { at: number; raw: string }[];
}

export interface Lexed {
  /** Top-level tokens, with the document's link definitions in `links`. */
  tokens: TokensList;
  /** Where each top-level token starts in the text. */
  offsets: number[];
  /** With `lazyInline`: the inline texts, their tokens made on demand. */
  inline?: LazyInline;
}

export interface PieceOptions {
  /** Skip the inline tokens (block structure only). */
  blocksOnly?: boolean;
  /**
   * Leave the inline tokens to be made when asked for (`Lexed.inline`): all
   * of a long text's inline tokens at once take many times the text's size.
   */
  lazyInline?: boolean;
  pieceChars?: number;
  /** Where pieces may start (for tests: a cutter to try). */
  nextCut?: (src: string, from: number) => number;
  /** Check each cut against the whole text (for tests: off shows what a bad cutter does). */
  check?: boolean;
}

/**
 * The tokens of `src` (line breaks already normalised), as `marked.lexer`
 * gives them, and where each top-level token starts.
 */
export function lexInPieces(src: string, marked: Marked, options: PieceOptions = {}): Lexed {
  const { pieceChars = PIECE_CHARS, check = true } = options;
  const cutAt = options.nextCut ?? nextCut;
  const lexer = new Lexer(marked.defaults);
  const tokens = lexer.tokens;
  const queue = (lexer as unknown as { inlineQueue: Queue }).inlineQueue;
  const extensions = (marked.defaults.extensions?.block ?? []) as BlockTokenizer[];
  const tokenizer = (lexer as unknown as { tokenizer: Tokenizer }).tokenizer;
  const offsets: number[] = [];
  if (options.lazyInline) {
    // Each inline text is marked with the top-level token it goes with, which the lexer has not added yet.
    lexer.inline = function (text: string, list: Token[] = []) {
      (this as unknown as { inlineQueue: Owned[] }).inlineQueue.push({ src: text, tokens: list, owner: this.tokens.length });
      return list;
    };
  }

  /** Where the tokens from `first` on start, between `from` and `to`; definitions the lexer dropped are found in the gaps. */
  function place(first: number, from: number, to: number): Placed {
    const placed: Placed = { starts: [], dropped: [] };
    let total = 0;
    for (let i = first; i < tokens.length; i += 1) total += tokens[i]!.raw.length;
    let at = from;
    if (total === to - from) {
      for (let i = first; i < tokens.length; i += 1) {
        placed.starts.push(at);
        at += tokens[i]!.raw.length;
      }
      return placed;
    }
    const skipDropped = (limit: (at: number) => boolean) => {
      while (at < to && limit(at)) {
        const def = tokenizer.def(src.slice(at, to));
        if (!def) return false;
        placed.dropped.push({ at, raw: def.raw });
        at += def.raw.length;
      }
      return true;
    };
    for (let i = first; i < tokens.length; i += 1) {
      const raw = tokens[i]!.raw;
      if (!skipDropped((p) => !src.startsWith(raw, p))) {
        // Lost track (never seen): the rest are placed end to end.
        for (let j = i; j < tokens.length; j += 1) {
          placed.starts.push(at);
          at += tokens[j]!.raw.length;
        }
        return placed;
      }
      placed.starts.push(at);
      at += raw.length;
    }
    skipDropped(() => true);
    return placed;
  }

  /**
   * What the lexer makes of the text at `at` before it tries its own block
   * rules (a block extension), or, for a line that opens with "[", a link
   * definition; `to` cuts the text short.
   */
  function spanningAt(at: number, to: number): Tokens.Generic | undefined {
    const rest = src.slice(at, to);
    for (const extension of extensions) {
      const token = extension.call({ lexer }, rest, []);
      if (token) return token;
    }
    DEF_START.lastIndex = at;
    return DEF_START.test(src) ? tokenizer.def(rest) : undefined;
  }

  /**
   * Whether the piece [from, to) was tokenised as the whole text would be;
   * -1 when it was, else where the block that runs on past `to` ends
   * (`to` + 1 when that is not known).
   */
  function runsOn(placed: Placed, to: number): number {
    const last = tokens[tokens.length - 1]!;
    const lastAt = placed.starts[placed.starts.length - 1]!;
    // A fence or a raw HTML block that reaches the cut was cut short (or may have been).
    if (last.type === "code" && (last as Tokens.Code).codeBlockStyle !== "indented") {
      return lastAt + (tokenizer.fences(src.slice(lastAt))?.raw.length ?? 0);
    }
    if (last.type === "html") {
      const whole = tokenizer.html(src.slice(lastAt));
      if (whole?.raw !== last.raw) return lastAt + (whole?.raw.length ?? 0);
    }
    // A formula or definition that ends past the cut was not seen as one, or seen shorter.
    for (const at of [...placed.starts, ...placed.dropped.map((d) => d.at)]) {
      const whole = spanningAt(at, src.length);
      const cut = spanningAt(at, to);
      if (whole?.type !== cut?.type || whole?.raw !== cut?.raw) return whole ? at + whole.raw.length : to + 1;
    }
    return -1;
  }

  const n = src.length;
  let from = 0;
  while (from < n) {
    let to = cutAt(src, from + pieceChars);
    for (;;) {
      const first = tokens.length;
      const queued = queue.length;
      // The piece's definitions go into a layer over the earlier ones (which
      // the lexer still sees through it), so undoing the piece drops exactly
      // them, whatever order their labels list in.
      const links = tokens.links;
      tokens.links = Object.create(links) as Links;
      lexer.blockTokens(src.slice(from, to), tokens);
      const added = tokens.links;
      tokens.links = links;
      const placed = place(first, from, to);
      const end = to >= n || !check || tokens.length === first ? -1 : runsOn(placed, to);
      if (end < 0) {
        for (const label of Object.keys(added)) links[label] = added[label]!;
        offsets.push(...placed.starts);
        break;
      }
      // Undone, and tokenised again up to a cut past the block's end.
      tokens.length = first;
      queue.length = queued;
      to = cutAt(src, Math.max(end, to + 1));
    }
    from = to;
  }

  if (options.lazyInline) {
    delete (lexer as { inline?: unknown }).inline;
    return { tokens, offsets, inline: new LazyInline(lexer, queue as Owned[]) };
  }
  if (!options.blocksOnly) lexInline(lexer, queue);
  return { tokens, offsets };
}

// Brackets that may hold a reference label (escapes inside are kept).
const BRACKETS = /\[([^[\]\\]*(?:\\[\s\S][^[\]\\]*)*)\]/g;
const EMPTY_LINKS: Links = Object.freeze(Object.create(null) as Links);

/**
 * The definitions that a text can refer to: those whose label is the text
 * of a bracket in it (as written, after its last "[", or with white space
 * runs made one space and lower-cased, as references are looked up).
 */
export function linksIn(text: string, links: Links): Links {
  if (text.indexOf("[") < 0) return EMPTY_LINKS;
  let out: Links | null = null;
  const take = (label: string) => {
    const link = links[label];
    if (link === undefined) return;
    out ??= Object.create(null) as Links;
    out[label] = link;
  };
  BRACKETS.lastIndex = 0;
  for (let m = BRACKETS.exec(text); m; m = BRACKETS.exec(text)) {
    const inner = m[1]!;
    take(inner);
    take(inner.slice(inner.lastIndexOf("[") + 1));
    take(inner.replace(/\s+/g, " ").toLowerCase());
  }
  return out ?? EMPTY_LINKS;
}

/**
 * Has each inline text see only the definitions it can refer to: the lexer
 * lists all the definitions' labels for every text it tokenises, which with
 * hundreds of them cost tens of microseconds a time in JavaScriptCore.
 * Answers what undoes it.
 */
function narrowLinks(lexer: Lexer): () => void {
  const all = lexer.tokens.links;
  const inlineTokens = lexer.inlineTokens;
  lexer.inlineTokens = function (text: string, tokens?: Token[]) {
    const outer = this.tokens.links;
    this.tokens.links = linksIn(text, all);
    try {
      return inlineTokens.call(this, text, tokens);
    } finally {
      this.tokens.links = outer;
    }
  };
  return () => {
    delete (lexer as { inlineTokens?: unknown }).inlineTokens;
    lexer.tokens.links = all;
  };
}

/** The inline tokens, as `lex` makes them after the blocks. */
function lexInline(lexer: Lexer, queue: Queue) {
  const undo = narrowLinks(lexer);
  try {
    for (const item of queue) lexer.inlineTokens(item.src, item.tokens);
  } finally {
    queue.length = 0;
    undo();
  }
}

// The lexer's inline state that runs on from one text to the next (raw <a> and <pre> tags open and close it).
const IN_LINK = 1;
const IN_RAW_BLOCK = 2;
// What may open that state: the lexer's own rules for the raw tags that do, looked for anywhere in a text.
const OPENS_STATE = /<(?:a |(?:pre|code|kbd|script)[\s>])/i;

/**
 * A document's inline texts, tokenised when asked for and dropped again, so
 * that only the blocks being worked on hold inline tokens. Each text is
 * tokenised in the state the lexer had reached there when going through
 * them all in order (`first`, once, before any `fill`), so it always gets the
 * tokens the whole text's lexing gives it.
 */
export class LazyInline {
  private readonly states: Uint8Array;
  // In flat lists rather than the lexer's queue entries: there are as many as there are paragraphs.
  private readonly texts: string[];
  private readonly lists: Token[][];
  private readonly owners: Uint32Array;
  private reached = 0;

  constructor(
    private readonly lexer: Lexer,
    queue: Owned[],
  ) {
    this.states = new Uint8Array(queue.length);
    this.texts = queue.map((item) => item.src);
    this.lists = queue.map((item) => item.tokens);
    this.owners = Uint32Array.from(queue, (item) => item.owner);
    queue.length = 0;
    narrowLinks(lexer);
  }

  get length(): number {
    return this.texts.length;
  }

  /** The top-level token that inline text `i` belongs to. */
  owner(i: number): number {
    return this.owners[i]!;
  }

  /**
   * Goes through text `i`, the next in order, noting the state it starts in;
   * tokenises it when `wanted`, or when that is needed to know the state after
   * it: only some raw tags open the state, and once open, a link or a tag may
   * close it.
   */
  first(i: number, wanted = true): void {
    if (i !== this.reached) throw new Error(`inline text ${i} taken out of order (next is ${this.reached})`);
    const state = this.lexer.state;
    this.states[i] = (state.inLink ? IN_LINK : 0) | (state.inRawBlock ? IN_RAW_BLOCK : 0);
    const text = this.texts[i]!;
    if (wanted || this.states[i] !== 0 || OPENS_STATE.test(text)) this.lexer.inlineTokens(text, this.lists[i]!);
    this.reached = i + 1;
  }

  /** Tokenises the texts [from, to) (those whose token list `only` takes, when given) that have no tokens. */
  fill(from: number, to: number, only?: (tokens: Token[]) => boolean): void {
    const state = this.lexer.state;
    const inLink = state.inLink;
    const inRawBlock = state.inRawBlock;
    try {
      for (let i = from; i < to; i += 1) {
        const list = this.lists[i]!;
        if (list.length > 0 || (only && !only(list))) continue;
        if (i >= this.reached) throw new Error(`inline text ${i} filled before it was gone through`);
        state.inLink = (this.states[i]! & IN_LINK) !== 0;
        state.inRawBlock = (this.states[i]! & IN_RAW_BLOCK) !== 0;
        this.lexer.inlineTokens(this.texts[i]!, list);
      }
    } finally {
      state.inLink = inLink;
      state.inRawBlock = inRawBlock;
    }
  }

  /** Drops the inline tokens of texts [from, to). */
  clear(from: number, to: number): void {
    for (let i = from; i < to; i += 1) this.lists[i]!.length = 0;
  }
}
