import { afterEach, describe, expect, it } from "vitest";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import stringWidth from "string-width";
// @ts-expect-error: a build script, plain JavaScript without types
import { deferLoadCosts } from "../../scripts/late-string-width.mjs";

const installed = createRequire(import.meta.url).resolve("string-width");
// Beside the installed packages, so that the rewritten module finds its own imports.
const rewritten = join(dirname(installed), "..", ".cache", "late-string-width", "index.js");

describe("string-width's segmenter and emoji pattern, made on first use", () => {
  const RealSegmenter = Intl.Segmenter;
  const RealRegExp = globalThis.RegExp;
  const intl = Intl as { Segmenter: typeof Intl.Segmenter };
  afterEach(() => {
    intl.Segmenter = RealSegmenter;
    globalThis.RegExp = RealRegExp;
    rmSync(dirname(rewritten), { recursive: true, force: true });
  });

  it("are not made as the module loads, and the widths are the module's own", async () => {
    mkdirSync(dirname(rewritten), { recursive: true });
    writeFileSync(rewritten, deferLoadCosts(readFileSync(installed, "utf8")));
    const made = { segmenters: 0, emojiPatterns: 0 };
    intl.Segmenter = class extends RealSegmenter {
      constructor(...args: ConstructorParameters<typeof RealSegmenter>) {
        super(...args);
        made.segmenters += 1;
      }
    } as typeof Intl.Segmenter;
    globalThis.RegExp = class extends RealRegExp {
      constructor(pattern: string | RegExp, flags?: string) {
        super(pattern, flags);
        if (String(pattern).includes("RGI_Emoji")) made.emojiPatterns += 1;
      }
    } as RegExpConstructor;
    const late = (await import(/* @vite-ignore */ rewritten)).default as typeof stringWidth;
    expect(made).toEqual({ segmenters: 0, emojiPatterns: 0 });
    const cells = ["name", "汉字表格", "ｶﾀｶﾅ", "e\u0301te\u0301", "👩‍👩‍👧", "😀", "1\u20e3", "한글", "\u200b", "a\tb", "\x1b[31mred\x1b[0m"];
    expect(cells.map((c) => late(c))).toEqual(cells.map((c) => stringWidth(c)));
    expect(made).toEqual({ segmenters: 1, emojiPatterns: 1 });
  });

  it("stops the build when the module no longer makes them where expected", () => {
    const source = readFileSync(installed, "utf8");
    expect(() => deferLoadCosts("export default (s) => s.length;")).toThrow(/segmenter is no longer made where expected/);
    expect(() => deferLoadCosts(source.replace("const rgiEmojiRegex = /^\\p{RGI_Emoji}$/v;", "const rgiEmojiRegex = /^\\p{Emoji}$/v;"))).toThrow(
      /RGI emoji pattern is no longer made where expected/,
    );
  });
});
