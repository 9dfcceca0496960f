// The tidy's rules as tables: line labels, chunking, the rebuild and the word check.
import { describe, expect, it } from "vitest";
import {
  checkAiLabels,
  chunkLines,
  rebuild,
  ruleLabels,
  sameWords,
  shortenForAi,
  singleTitle,
  splitLines,
  worthTidying,
  type LineLabel,
} from "../../src/ai/tidy/rules";

const labelsOf = (text: string) => ruleLabels(splitLines(text.replace(/\n$/, "")));

describe("rule labels", () => {
  it.each<[string, string, LineLabel[]]>([
    ["numbered headings", "前言\n\n一、背景介绍\n\n（一）现状\n\n1.2 细节\n", ["h1", "blank", "h2", "blank", "h3", "blank", "h3"]],
    ["the same lines ending with a full stop", "前言\n\n一、背景介绍。\n\n（一）现状。\n\n1.2 细节。\n", ["h1", "blank", "p", "blank", "p", "blank", "p"]],
    ["a title of 20 wide characters", "一二三四五六七八九十一二三四五六七八九十\n正文在这里。\n", ["h1", "p"]],
    ["a first line of 25 wide characters stays a paragraph", "一二三四五六七八九十一二三四五六七八九十一二三四五\n正文。\n", ["p", "p"]],
    ["parts, lists and quotes", "第一章 总则\n• 要点\n1、安装\n①、运行\n＞ 引用的话\n", ["h1", "ul", "ol", "ol", "quote"]],
    ["Markdown is kept, and so is a fenced block", "# 标题\n```\n一、不是标题\n```\n- 项\n", ["keep", "keep", "keep", "keep", "keep"]],
    ["a short line between blank lines reads as a heading", "正文第一段。\n\n小节名\n正文。\n", ["p", "blank", "h2", "p"]],
  ])("%s", (_name, text, expected) => {
    expect(labelsOf(text)).toEqual(expected);
  });
});

describe("chunks", () => {
  it("end after a blank line in the second half of an 80-line window", () => {
    const lines = Array.from({ length: 120 }, (_, i) => (i === 60 ? "" : `第 ${i} 行文字。`));
    const chunks = chunkLines(lines);
    expect(chunks[0]).toEqual({ start: 0, end: 61 });
    expect(chunks[1]).toEqual({ start: 61, end: 120 });
  });

  it("stay within 4000 characters and always take one line", () => {
    const lines = ["x".repeat(5000), ...Array.from({ length: 5 }, () => "y".repeat(1500))];
    expect(chunkLines(lines)).toEqual([
      { start: 0, end: 1 },
      { start: 1, end: 3 },
      { start: 3, end: 5 },
      { start: 5, end: 6 },
    ]);
  });

  it("long lines go to the AI shortened", () => {
    expect(shortenForAi("a".repeat(202))).toBe("a".repeat(202));
    const long = "b".repeat(100) + "c".repeat(103);
    expect(shortenForAi(long)).toBe("b".repeat(100) + "c".repeat(60) + "…" + "c".repeat(40));
  });
});

describe("AI labels", () => {
  it.each<[string, unknown, string[], boolean]>([
    ["fit", ["H2", " p ", "blank"], ["标题", "正文", ""], true],
    ["a label too few", ["h2", "p"], ["标题", "正文", ""], false],
    ["an unknown label", ["h4", "p", "blank"], ["标题", "正文", ""], false],
    ["a text line made blank", ["h2", "blank", "blank"], ["标题", "正文", ""], false],
    ["not an array", { labels: [] }, ["x"], false],
  ])("%s", (_name, reply, lines, fits) => {
    expect(checkAiLabels(reply, lines) !== null).toBe(fits);
  });

  it("a second level-one heading becomes level two", () => {
    const lines = ["# 已有标题", "新标题", "正文"];
    expect(singleTitle(["keep", "h1", "p"], lines)).toEqual(["keep", "h2", "p"]);
    expect(singleTitle(["h1", "h1", "p"], ["甲", "乙", "丙"])).toEqual(["h1", "h2", "p"]);
  });
});

describe("rebuild and word check", () => {
  it.each<[string, string, LineLabel[], string]>([
    ["headings, lists and quotes", "标题\n一、背景\n• 甲\n• 乙\n＞ 引用", ["h1", "h2", "ul", "ul", "quote"], "# 标题\n\n## 一、背景\n\n- 甲\n- 乙\n\n> 引用\n"],
    ["a continued line joins its item", "这是一段\n接着的话\nand more\ntext", ["p", "cont", "cont", "cont"], "这是一段接着的话and more text\n"],
    ["numbers in a run count on", "1、安装\n2、配置", ["ol", "ol"], "1. 安装\n2. 配置\n"],
    ["a list keeps its starting number after a paragraph", "1、安装\n运行命令\n2、配置", ["ol", "p", "ol"], "1. 安装\n\n运行命令\n\n2. 配置\n"],
    ["a fenced block is copied untouched", "说明\n```js\n  code()\n```", ["p", "h1", "h1", "h1"], "说明\n\n```js\n  code()\n```\n"],
  ])("%s", (_name, text, labels, expected) => {
    const lines = splitLines(text);
    const out = rebuild(lines, labels);
    expect(out).toBe(expected);
    expect(sameWords(out, text)).toBe(true);
  });

  it("accepts numbered headings such as 1、概述 and refuses changed words", () => {
    const text = "1、概述\n正文。\n• 要点";
    const out = rebuild(splitLines(text), ["h2", "p", "ul"]);
    expect(out).toBe("## 1、概述\n\n正文。\n\n- 要点\n");
    expect(sameWords(out, text)).toBe(true);
    expect(sameWords("正文有改动。\n", "正文。")).toBe(false);
  });

  it("offers the tidy for structured-looking or long plain text", () => {
    expect(worthTidying("短", true)).toBe(false);
    expect(worthTidying("一、背景\n正文内容。\n二、目标\n更多内容。", false)).toBe(true);
    const plain = Array.from({ length: 6 }, () => "这是一段没有任何格式的纯文字，写了很多很多内容，一直写下去。".repeat(2)).join("\n");
    expect(worthTidying(plain, true)).toBe(true);
    expect(worthTidying(plain, false)).toBe(false);
    expect(worthTidying("# 已经是 Markdown\n\n" + plain, true)).toBe(false);
  });
});
