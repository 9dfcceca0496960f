// Reference definitions of a text that is parsed in pieces. A reference
// anywhere may use a definition anywhere else, so each piece is parsed with
// the definitions it can refer to written in front of it; the parser then
// resolves its references as it would in the whole text, and the lines in
// front make no block of their own.
//
// The splitter finds the candidate lines (see splitter.ts): a line of its own
// at the margin, after a blank line or another candidate, in a run that ends
// at a blank line. Anything else shaped like a definition makes the text be
// parsed whole. Whether a candidate really is a definition is asked of the
// parser, all runs in one text: a run that follows a blank line and ends at
// one parses the same there as in its place. Each piece's parse is checked
// against the candidates it holds, so a scanner that misread a block around
// a line is found out (see chunked-parser.ts).

/** A line that may be a reference definition: where it stands in the text and its label. */
export interface DefinitionLine {
  /** Start of the line. */
  from: number;
  /** End of the line, its line break excluded. */
  to: number;
  /** The label as references are matched against it (see `definitionKey`). */
  key: string;
  /** Index of the run of consecutive candidate lines it belongs to. */
  run: number;
}

/** Where a parse found definitions: offsets into the text it was handed. */
export interface FoundDefinition {
  from: number;
  to: number;
}

/** Same matching as the parser's: white space runs made one space, trimmed, case folded. */
export function definitionKey(label: string): string {
  return label
    .replace(/[\t\n\r ]+/g, " ")
    .replace(/^ | $/g, "")
    .toLowerCase()
    .toUpperCase();
}

// Brackets that may hold a reference label: no unescaped bracket inside, escapes kept.
const BRACKETS = /\[((?:[^[\]\\]|\\[\s\S])*)\]/g;

/**
 * The keys a text can refer to: every bracketed run in it without a bracket
 * inside. A label holds no unescaped bracket, so every reference's label is
 * one of these, whatever the text around it turns out to be.
 */
export function referencedKeys(text: string): Set<string> {
  const keys = new Set<string>();
  if (text.indexOf("[") < 0) return keys;
  BRACKETS.lastIndex = 0;
  for (let m = BRACKETS.exec(text); m; m = BRACKETS.exec(text)) {
    const inner = m[1] ?? "";
    if (inner.length < 1000) keys.add(definitionKey(inner));
  }
  return keys;
}

/** The label of a candidate line: `[label]:` at its very start, on the line. */
export function candidateLabel(line: string): string | null {
  if (line.charCodeAt(0) !== 91 /* [ */ || line.charCodeAt(1) === 94 /* ^ */) return null;
  for (let i = 1; i < line.length && i <= 1000; i++) {
    const c = line.charCodeAt(i);
    if (c === 92 /* \ */) i++;
    else if (c === 91) return null;
    else if (c === 93 /* ] */) return line.charCodeAt(i + 1) === 58 /* : */ ? line.slice(1, i) : null;
  }
  return null;
}

// A definition all on its line, in the plainest form: a label without
// brackets or escapes, a destination without spaces, parentheses, escapes or
// angle brackets (or one in angle brackets), an optional quoted title.
const PLAIN_DEFINITION =
  /^\[([^[\]\\]+)\]:[ \t]*(?:<[^<>\\\n\r]*>|[^\x00-\x20\x7f()<>\\]+)(?:[ \t]+(?:"[^"\\\n\r]*"|'[^'\\\n\r]*'|\([^()\\\n\r]*\)))?[ \t]*\r?$/;

/**
 * Whether a candidate line is certainly a definition of exactly that line,
 * standing after a blank line or another such line. Only what the parser
 * could not read otherwise; every other line is asked of the parser. Each
 * piece's parse still checks the answer (see `check`).
 */
export function plainDefinition(line: string): boolean {
  const label = PLAIN_DEFINITION.exec(line)?.[1];
  return label !== undefined && label.length <= 999 && /[^ \t\n\r]/.test(label);
}

/** Parses a text and answers where it found definitions; null when the parser cannot tell. */
export type FindDefinitions = (text: string) => readonly FoundDefinition[] | null;

/** Thrown when a piece's parse does not find the definitions the scanner expected there. */
export class DefinitionsMisread extends Error {
  constructor() {
    super("a piece's definitions are not those its lines promised");
  }
}

export interface PieceDefinitions {
  /** Lines written in front of the piece, each ending in a line break, then a blank line; "" when none. */
  prefix: string;
  /** How many definitions the prefix holds. */
  count: number;
}

/**
 * The candidates of one text, with what the parser said of them so far.
 * `find` parses a text of whole lines and answers its definitions.
 */
export class DefinitionTable {
  private readonly known: (boolean | undefined)[];
  private readonly firstOf = new Map<string, number | null>();
  private readonly byKey = new Map<string, number[]>();
  private readonly runs: number[][] = [];

  constructor(
    private readonly text: string,
    private readonly lines: readonly DefinitionLine[],
    private readonly find: FindDefinitions,
  ) {
    this.known = lines.map(() => undefined);
    lines.forEach((line, i) => {
      const list = this.byKey.get(line.key);
      if (list) list.push(i);
      else this.byKey.set(line.key, [i]);
      (this.runs[line.run] ??= []).push(i);
    });
  }

  private lineText(i: number): string {
    const line = this.lines[i]!;
    return this.text.slice(line.from, line.to);
  }

  /**
   * Asks the parser about every run not settled yet, in one text: a run
   * starts after a blank line and ends at one, so each parses there as it
   * does in its place. Settles which candidates are definitions of exactly
   * their line.
   */
  private settle(): void {
    const starts = new Map<number, number>();
    let joined = "";
    this.runs.forEach((members) => {
      if (members.every((i) => this.known[i] !== undefined)) return;
      // The common run needs no parse: every line of it plainly a definition.
      // (One line that is none would make the lines after it a paragraph.)
      if (members.every((i) => this.known[i] !== false && plainDefinition(this.lineText(i)))) {
        for (const i of members) this.known[i] = true;
        return;
      }
      for (const i of members) {
        starts.set(joined.length, i);
        joined += `${this.lineText(i)}\n`;
      }
      joined += "\n";
    });
    if (joined === "") return;
    const found = this.find(joined);
    if (!found) throw new DefinitionsMisread();
    const seen = new Set<number>();
    for (const d of found) {
      const i = starts.get(d.from);
      // A definition over more than its own line, or not at a line start: the scan has no say here.
      if (i === undefined || !this.wholeLine(i, d.to - d.from)) throw new DefinitionsMisread();
      seen.add(i);
    }
    for (const i of starts.values()) {
      const is = seen.has(i);
      // A run told by its place in the text meanwhile must agree.
      if (this.known[i] !== undefined && this.known[i] !== is) throw new DefinitionsMisread();
      this.known[i] = is;
    }
  }

  /** Whether a definition `length` long from the start of line `i` is all of the line but trailing white space. */
  private wholeLine(i: number, length: number): boolean {
    const line = this.lineText(i);
    return length <= line.length && /^[ \t]*$/.test(line.slice(length));
  }

  isDefinition(i: number): boolean {
    if (this.known[i] === undefined) this.settle();
    return this.known[i] === true;
  }

  /** The line of a key's first definition, null when it has none. */
  private first(key: string): number | null {
    let at = this.firstOf.get(key);
    if (at === undefined) {
      at = (this.byKey.get(key) ?? []).find((i) => this.isDefinition(i)) ?? null;
      this.firstOf.set(key, at);
    }
    return at;
  }

  /** What a piece is parsed with: the first definition of every label it may refer to. */
  forPiece(piece: string): PieceDefinitions {
    const used: number[] = [];
    for (const key of referencedKeys(piece)) {
      if (!this.byKey.has(key)) continue;
      const at = this.first(key);
      if (at !== null) used.push(at);
    }
    if (used.length === 0) return { prefix: "", count: 0 };
    used.sort((a, b) => a - b);
    return { prefix: `${used.map((i) => this.lineText(i)).join("\n")}\n\n`, count: used.length };
  }

  /**
   * Checks a piece's parse: the prefix gave exactly its definitions, and the
   * piece's own text (at `from` in the whole text) exactly the candidates in
   * it that are definitions. Throws `DefinitionsMisread` otherwise.
   */
  check(found: readonly FoundDefinition[] | null, defs: PieceDefinitions, from: number, to: number): void {
    if (!found) throw new DefinitionsMisread();
    const skip = defs.prefix.length;
    /** Start in the whole text to length, of the piece's own definitions. */
    const own = new Map<number, number>();
    let inPrefix = 0;
    for (const d of found) {
      if (d.from < skip) inPrefix++;
      else own.set(d.from - skip + from, d.to - d.from);
    }
    if (inPrefix !== defs.count) throw new DefinitionsMisread();
    let expected = 0;
    this.lines.forEach((line, i) => {
      if (line.from < from || line.from >= to) return;
      const length = own.get(line.from);
      const is = length !== undefined;
      if (is && !this.wholeLine(i, length)) throw new DefinitionsMisread();
      // A run not asked about yet is told by its place in the text, which is the truth.
      if (this.known[i] === undefined) this.known[i] = is;
      else if (this.known[i] !== is) throw new DefinitionsMisread();
      if (is) expected++;
    });
    if (expected !== own.size) throw new DefinitionsMisread();
  }
}
