import { describe, expect, it } from "vitest";
// @ts-expect-error: a build script, plain JavaScript without types
import { asciiOnly, asciiOutput } from "../../scripts/ascii-output.mjs";

const run = (code: string): unknown => new Function(code)();

describe("scripts written in ASCII", () => {
  it.each([
    ["a string", 'return "阅读：只读浏览文档"'],
    ["a template", "const n = 2; return `编辑 ${n} 次`"],
    ["a character class", 'return [/^[一-龥]+$/.test("汉字"), /^[一-龥]+$/.test("ab")]'],
    ["an astral character under the u flag", 'return [/^😀$/u.test("😀"), /^.$/u.test("😀"), /^[😀-😂]$/u.test("😁"), "😀".length]'],
    ["an identifier", 'const 名字 = "值"; return 名字 + 名字.length'],
    ["a comment", 'return "a" /* 注释 */ + "b"'],
  ])("%s means what it meant", (_what, code) => {
    const ascii = asciiOnly(code);
    expect(ascii).toMatch(/^[\x00-\x7f]*$/);
    expect(run(ascii)).toEqual(run(code));
  });

  it("rewrites every script chunk of a bundle and leaves other assets", () => {
    const bundle = {
      "index.js": { type: "chunk", code: 'export const label = "源码";' },
      "index.css": { type: "asset", source: '.a::before{content:"源"}' },
    };
    asciiOutput().generateBundle({}, bundle);
    expect(bundle["index.js"].code).toBe('export const label = "\\u6e90\\u7801";');
    expect(bundle["index.css"].source).toBe('.a::before{content:"源"}');
  });
});
