// marked's rules, rewritten so that JavaScriptCore's regular expression JIT
// compiles them, with the same matches. Its JIT gives up on a pattern that
// holds a counted group with a non-zero minimum (`(?:-[\t ]*){3,}`,
// `(?:\n[ \t]*)+`) or a lookbehind, and runs such a pattern in its
// interpreter, which also tries an anchored pattern at every position of the
// text: each failed block rule cost time in proportion to the rest of the
// document. Here such groups are written out (`X{3,}` is `XXXX*`, the same
// choices in the same order), every anchored rule is sticky (one attempt,
// at the start), and the one lookbehind is checked by hand.

import { Tokenizer, type Marked } from "marked";

type RuleSet = Record<string, unknown>;
interface Rules {
  other: RuleSet;
  block: RuleSet;
  inline: RuleSet;
}

/** A sticky copy of an anchored rule: one attempt at index 0, whatever `lastIndex` was left at. */
class AtStart extends RegExp {
  exec(text: string): RegExpExecArray | null {
    this.lastIndex = 0;
    return super.exec(text);
  }
}

/**
 * The block-skip scan without its lookbehind: a code span may not start right
 * after a backtick. The span is the only alternative that starts with one, so
 * where the scan finds a span after a backtick the original pattern would
 * have found nothing at that index, and the scan goes on from the next.
 */
class SpanNotAfterBacktick extends RegExp {
  exec(text: string): RegExpExecArray | null {
    for (;;) {
      const m = super.exec(text);
      if (!m || m[2] === undefined || m.index === 0 || text.charCodeAt(m.index - 1) !== 96) return m;
      this.lastIndex = m.index + 1;
    }
  }
}

interface Group {
  /** Index of "(" and of the character after the matching ")". */
  open: number;
  close: number;
  capturing: boolean;
  /** Capturing groups inside, at any depth. */
  holdsCapture: boolean;
}

/** The index after the character class starting at `i` ("["); its first unescaped "]" closes it. */
function classEnd(source: string, i: number): number {
  for (let j = i + 1; j < source.length; j += 1) {
    if (source[j] === "\\") j += 1;
    else if (source[j] === "]") return j + 1;
  }
  return source.length;
}

/** A quantifier at `i`: its minimum, maximum (Infinity when open), lazy mark and length; null when none. */
function quantifierAt(source: string, i: number): { min: number; max: number; lazy: boolean; length: number } | null {
  const m = /^(?:([*+?])|\{(\d+)(?:(,)(\d*))?\})(\??)/.exec(source.slice(i, i + 24));
  if (!m) return null;
  let min: number;
  let max: number;
  if (m[1] === "*") [min, max] = [0, Infinity];
  else if (m[1] === "+") [min, max] = [1, Infinity];
  else if (m[1] === "?") [min, max] = [0, 1];
  else {
    min = Number(m[2]);
    max = m[3] ? (m[4] ? Number(m[4]) : Infinity) : min;
  }
  return { min, max, lazy: m[5] === "?", length: m[0].length };
}

/**
 * Writes out every non-capturing group that is repeated with a non-zero
 * minimum and holds no capturing group (copies of a capture would renumber
 * the groups after it). Inner groups are written out first.
 */
export function unrollCountedGroups(source: string): string {
  const groups: Group[] = [];
  const stack: Group[] = [];
  for (let i = 0; i < source.length; i += 1) {
    const c = source[i];
    if (c === "\\") i += 1;
    else if (c === "[") i = classEnd(source, i) - 1;
    else if (c === "(") {
      const capturing = source[i + 1] !== "?" || (source[i + 2] === "<" && source[i + 3] !== "=" && source[i + 3] !== "!");
      for (const outer of stack) if (capturing) outer.holdsCapture = true;
      stack.push({ open: i, close: -1, capturing, holdsCapture: false });
    } else if (c === ")") {
      const group = stack.pop()!;
      group.close = i + 1;
      groups.push(group);
    }
  }
  const edits: { from: number; to: number; text: string }[] = [];
  for (const g of groups) {
    if (g.capturing || g.holdsCapture || !source.startsWith("(?:", g.open)) continue;
    const q = quantifierAt(source, g.close);
    if (!q || q.min === 0) continue;
    // Groups inside this one are written out within its copies, by the recursion.
    const body = `(?:${unrollCountedGroups(source.slice(g.open + 3, g.close - 1))})`;
    let text = body.repeat(q.min);
    if (q.max === Infinity) text += `${body}*${q.lazy ? "?" : ""}`;
    else if (q.max > q.min) text += `${body}{0,${q.max - q.min}}${q.lazy ? "?" : ""}`;
    edits.push({ from: g.open, to: g.close + q.length, text });
  }
  // Only the outermost rewrites apply; the ones inside them were done by the recursion.
  edits.sort((a, b) => a.from - b.from || b.to - a.to);
  const kept = edits.filter((e, i) => !edits.slice(0, i).some((o) => o.from <= e.from && e.to <= o.to));
  let out = "";
  let at = 0;
  for (const e of kept) {
    out += source.slice(at, e.from) + e.text;
    at = e.to;
  }
  return out + source.slice(at);
}

/** True when every top-level alternative of the pattern starts with "^". */
export function anchoredAtStart(source: string): boolean {
  let depth = 0;
  const starts = [0];
  for (let i = 0; i < source.length; i += 1) {
    const c = source[i];
    if (c === "\\") i += 1;
    else if (c === "[") i = classEnd(source, i) - 1;
    else if (c === "(") depth += 1;
    else if (c === ")") depth -= 1;
    else if (c === "|" && depth === 0) starts.push(i + 1);
  }
  return starts.every((s) => source[s] === "^");
}

const LOOKBEHIND = "(?<!`)()";

function fastRule(name: string, rule: RegExp): RegExp {
  const source = unrollCountedGroups(rule.source);
  if (name === "blockSkip" && source.includes(LOOKBEHIND)) {
    return new SpanNotAfterBacktick(source.replace(LOOKBEHIND, "()"), rule.flags);
  }
  if (!rule.global && !rule.sticky && !rule.multiline && anchoredAtStart(source)) return new AtStart(source, `${rule.flags}y`);
  if (source === rule.source) return rule;
  return new RegExp(source, rule.flags);
}

function fastSet(set: RuleSet): RuleSet {
  const out: RuleSet = {};
  for (const [name, rule] of Object.entries(set)) out[name] = rule instanceof RegExp ? fastRule(name, rule) : rule;
  return out;
}

const cache = new WeakMap<object, RuleSet>();
const cached = (set: RuleSet) => {
  let fast = cache.get(set);
  if (!fast) cache.set(set, (fast = fastSet(set)));
  return fast;
};

/** The rules a lexer hands its tokenizer, with the block and inline rules swapped for their fast forms. */
export const fastRules = (rules: Rules): Rules => ({ other: rules.other, block: cached(rules.block), inline: cached(rules.inline) });

const UNDERLINE = / {0,3}(?:=+|-+) *(?:\n|$)/y;
const WHITE_LINE = /[^\S\n]*\n/y;

/**
 * Whether a setext underline may follow the text at the start of `src`: the
 * heading's text runs over lines up to one that is only white space, and the
 * underline comes right after it. A paragraph without one, the common case,
 * is turned down here without the heading rule, which steps through the text
 * one character at a time (in JavaScriptCore no faster compiled than
 * interpreted: about a microsecond a character).
 */
export function mayHaveUnderline(src: string): boolean {
  for (let nl = src.indexOf("\n"); nl >= 0; nl = src.indexOf("\n", nl + 1)) {
    UNDERLINE.lastIndex = nl + 1;
    if (UNDERLINE.test(src)) return true;
    WHITE_LINE.lastIndex = nl + 1;
    if (WHITE_LINE.test(src)) return false;
  }
  return false;
}

/** Gives `marked` a tokenizer that runs on the fast rules whatever its lexers hand it. */
export function useFastRules(marked: Marked): void {
  const tokenizer = new Tokenizer(marked.defaults);
  const lheading = tokenizer.lheading;
  tokenizer.lheading = function (src) {
    return mayHaveUnderline(src) ? lheading.call(this, src) : undefined;
  };
  let current: Rules | undefined;
  // Every lexer assigns the tokenizer its rules when it is made.
  Object.defineProperty(tokenizer, "rules", {
    get: () => current,
    set: (rules: Rules) => {
      current = fastRules(rules);
    },
    configurable: true,
  });
  marked.setOptions({ tokenizer });
}
