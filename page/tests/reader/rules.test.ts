// marked's rules in the form JavaScriptCore's JIT compiles: groups written
// out, anchored rules tried once at the start, the block-skip scan without
// its lookbehind, and the setext heading's quick refusal.
import { Lexer, Marked } from "marked";
import { describe, expect, test } from "vitest";
import { anchoredAtStart, fastRules, mayHaveUnderline, unrollCountedGroups } from "../../src/reader/rules";

type RuleSet = Record<string, unknown>;
const original = (new Lexer(new Marked({ gfm: true }).defaults) as unknown as { tokenizer: { rules: { other: RuleSet; block: RuleSet; inline: RuleSet } } }).tokenizer
  .rules;
const fast = fastRules(original);

describe("rewriting", () => {
  test.each([
    ["(?:a|b)+", "(?:a|b)(?:a|b)*"],
    ["(?:-[\\t ]*){3,}", "(?:-[\\t ]*)(?:-[\\t ]*)(?:-[\\t ]*)(?:-[\\t ]*)*"],
    ["(?:x)+?y", "(?:x)(?:x)*?y"],
    ["(?:x){2,4}", "(?:x)(?:x)(?:x){0,2}"],
    ["(?:x){2}", "(?:x)(?:x)"],
    ["(?:(?:a)+b)+", "(?:(?:a)(?:a)*b)(?:(?:a)(?:a)*b)*"],
    ["(?:x)*", "(?:x)*"],
    ["(a)+", "(a)+"],
    ["(?:(a)b)+", "(?:(a)b)+"],
    ["(?:(?<n>a)b)+", "(?:(?<n>a)b)+"],
    ["[(?:]+(?:x)?", "[(?:]+(?:x)?"],
    ["\\((?:x)+\\)", "\\((?:x)(?:x)*\\)"],
  ])("%s", (source, expected) => {
    expect(unrollCountedGroups(source)).toBe(expected);
    // The same strings match, the same way.
    const before = new RegExp(`^(?:${source})`);
    const after = new RegExp(`^(?:${expected})`);
    for (const s of ["", "a", "ab", "aab", "---", "- - -", "xxxy", "xxxxx", "(x", "b"]) expect(after.exec(s)?.[0]).toBe(before.exec(s)?.[0]);
  });

  test("no rule keeps a group JavaScriptCore's JIT gives up on, nor a lookbehind", () => {
    for (const set of [fast.block, fast.inline]) {
      for (const [name, rule] of Object.entries(set)) {
        if (!(rule instanceof RegExp)) continue;
        expect(unrollCountedGroups(rule.source), name).toBe(rule.source);
        expect(rule.source, name).not.toMatch(/\(\?<[=!]/);
      }
    }
  });

  test.each([
    ["^a|^b", true],
    ["^(?:a|b)", true],
    ["^a|b", false],
    ["a^", false],
    ["[|]^", false],
  ])("anchored: %s", (source, anchored) => {
    expect(anchoredAtStart(source)).toBe(anchored);
  });
});

describe("rules", () => {
  test("an anchored rule is tried at the start whatever the last match left", () => {
    const heading = fast.block.heading as RegExp;
    expect(heading.sticky).toBe(true);
    expect(heading.exec("# one\n")?.[0]).toBe("# one\n");
    expect(heading.exec("# two")?.[0]).toBe("# two");
    expect(heading.exec("x\n# three")).toBeNull();
    expect(heading.test("## four")).toBe(true);
  });

  test.each(["`a`", "x`a` y", "``a`", "`` a `` `b`", "<b>`a`</b>", "[`a`](u) `b`", "a``b`c`", "```", "\\``a`"])(
    "the block-skip scan finds what the original finds: %s",
    (text) => {
      const scan = (rule: RegExp) => {
        const found: [number, string, string | undefined][] = [];
        rule.lastIndex = 0;
        for (let m = rule.exec(text); m; m = rule.exec(text)) found.push([m.index, m[0], m[2]]);
        return found;
      };
      expect(scan(fast.inline.blockSkip as RegExp)).toEqual(scan(original.inline.blockSkip as RegExp));
    },
  );

  test.each([
    ["Title\n===", true],
    ["two\nlines\n---\n", true],
    ["  indented\n   ==  \nafter", true],
    ["one paragraph\nno underline\n", false],
    ["text\n\n===", false],
    ["text\n \t \n---", false],
    ["text\n    ===", false],
    ["text\n=== x", false],
  ])("a setext underline may follow: %j", (src, may) => {
    expect(mayHaveUnderline(src)).toBe(may);
    // Never refuses one the rule would take.
    if (!may) expect((original.block.lheading as RegExp).exec(src)).toBeNull();
  });
});
