import { afterEach, describe, expect, it } from "vitest";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import stringWidth from "string-width";
// @ts-expect-error: a build script, plain JavaScript without types
import { deferSegmenter } from "../../scripts/late-segmenter.mjs";

const installed = createRequire(import.meta.url).resolve("string-width");
// Beside the installed packages, so that the rewritten module finds its own imports.
const rewritten = join(dirname(installed), "..", ".cache", "late-segmenter", "index.js");

describe("string-width's segmenter, made on first use", () => {
  const RealSegmenter = Intl.Segmenter;
  const intl = Intl as { Segmenter: typeof Intl.Segmenter };
  afterEach(() => {
    intl.Segmenter = RealSegmenter;
    rmSync(dirname(rewritten), { recursive: true, force: true });
  });

  it("is not made as the module loads, and the widths are the module's own", async () => {
    mkdirSync(dirname(rewritten), { recursive: true });
    writeFileSync(rewritten, deferSegmenter(readFileSync(installed, "utf8")));
    let made = 0;
    intl.Segmenter = class extends RealSegmenter {
      constructor(...args: ConstructorParameters<typeof RealSegmenter>) {
        super(...args);
        made += 1;
      }
    } as typeof Intl.Segmenter;
    const late = (await import(/* @vite-ignore */ rewritten)).default as typeof stringWidth;
    expect(made).toBe(0);
    const cells = ["name", "汉字表格", "ｶﾀｶﾅ", "e\u0301te\u0301", "👩‍👩‍👧", "1\u20e3", "한글", "\u200b", "a\tb", "\x1b[31mred\x1b[0m"];
    expect(cells.map((c) => late(c))).toEqual(cells.map((c) => stringWidth(c)));
    expect(made).toBe(1);
  });

  it("stops the build when the module no longer makes it where expected", () => {
    expect(() => deferSegmenter("export default (s) => s.length;")).toThrow(/no longer made where expected/);
  });
});
