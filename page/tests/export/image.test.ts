import { describe, expect, it } from "vitest";
import { DEFAULT_LIMITS, downloadName, isBlankDoc, missingImageBox, planImageParts, saveImageParts, type Block } from "../../src/export/image";
import { imageSummary } from "../../src/export/pipeline";
import { node, para, text } from "./fixtures";

const W = 760;
const even = (height: number, step: number): Block[] => {
  const blocks: Block[] = [];
  for (let top = 0; top < height; top += step) blocks.push({ top, bottom: Math.min(height, top + step - 20) });
  return blocks;
};

describe("blank documents", () => {
  const cases: [string, ReturnType<typeof node>, boolean][] = [
    ["only empty paragraphs", node("doc", {}, [para(), para(text("  "))]), true],
    ["a horizontal rule", node("doc", {}, [para(), node("hr")]), false],
    ["an image inside a paragraph", node("doc", {}, [para(node("image", { src: "a.png" }))]), false],
    ["an image block", node("doc", {}, [node("image-block", { src: "a.png" })]), false],
    ["an empty table", node("doc", {}, [node("table")]), false],
    ["an inline formula", node("doc", {}, [para(node("math_inline"))]), false],
    ["an empty code block", node("doc", {}, [node("code_block")]), false],
    ["text", node("doc", {}, [para(text("字"))]), false],
  ];
  it.each(cases)("%s", (_what, doc, blank) => expect(isBlankDoc(doc)).toBe(blank));
});

describe("cutting the article into parts", () => {
  it.each([
    [500, 2, false],
    [16_000, 2, false],
    [18_285, 1.75, true],
    [20_000, 1.5, true],
    [21_333, 1.5, true],
    [25_600, 1.25, true],
    [32_000, 1, true],
  ])("%i px high is one image at scale %f", (height, scale, reduced) => {
    const plan = planImageParts({ width: W, height, blocks: even(height, 400) }, DEFAULT_LIMITS);
    expect(plan).toEqual({ scale, reduced, parts: [{ y: 0, height, hardCut: false }], tooLong: false });
  });

  it("cuts 40,000 px midway between two blocks", () => {
    const blocks = [
      { top: 0, bottom: 31_000 },
      { top: 31_100, bottom: 40_000 },
    ];
    const plan = planImageParts({ width: W, height: 40_000, blocks }, DEFAULT_LIMITS);
    expect(plan.scale).toBe(1);
    expect(plan.parts).toEqual([
      { y: 0, height: 31_050, hardCut: false },
      { y: 31_050, height: 8_950, hardCut: false },
    ]);
  });

  it("cuts hard through a block taller than a part", () => {
    const blocks = [
      { top: 0, bottom: 100 },
      { top: 120, bottom: 70_000 },
    ];
    const plan = planImageParts({ width: W, height: 70_000, blocks }, DEFAULT_LIMITS);
    expect(plan.parts).toEqual([
      { y: 0, height: 110, hardCut: false },
      { y: 110, height: 32_000, hardCut: true },
      { y: 32_110, height: 32_000, hardCut: true },
      { y: 64_110, height: 5_890, hardCut: false },
    ]);
  });

  it("is too long past ten parts, and halved limits can make it so", () => {
    expect(planImageParts({ width: W, height: 320_001, blocks: even(320_001, 1000) }, DEFAULT_LIMITS).tooLong).toBe(true);
    const height = 200_000;
    expect(planImageParts({ width: W, height, blocks: even(height, 1000) }, DEFAULT_LIMITS).tooLong).toBe(false);
    const halved = { ...DEFAULT_LIMITS, maxSide: 16_000, maxArea: 32_000_000 };
    expect(planImageParts({ width: W, height, blocks: even(height, 1000) }, halved).tooLong).toBe(true);
  });

  it("keeps every part within the side limit and covers the article without gaps", () => {
    const height = 150_000;
    const plan = planImageParts({ width: W, height, blocks: even(height, 777) }, DEFAULT_LIMITS);
    let y = 0;
    for (const part of plan.parts) {
      expect(part.y).toBe(y);
      expect(part.height).toBeLessThanOrEqual(32_000);
      y += part.height;
    }
    expect(y).toBe(height);
    expect(plan.parts.every((p) => !p.hardCut)).toBe(true);
  });
});

describe("saving and telling", () => {
  it("hands the parts over as one body with their count", async () => {
    const calls: [number[], string, number][] = [];
    const count = await saveImageParts([new Uint8Array([1, 2]), new Uint8Array([3])], "长.png", async (bytes, name, n) => {
      calls.push([[...bytes], name, n]);
      return n;
    });
    expect(count).toBe(2);
    expect(calls).toEqual([[[1, 2, 3], "长.png", 2]]);
  });

  it("names downloaded parts after the export", () => {
    expect(downloadName("a.png", 1, 1)).toBe("a.png");
    expect(downloadName("a.PNG", 2, 3)).toBe("a-2.png");
  });

  it("names a missing image by its alt text, else its file name", () => {
    expect(missingImageBox("https://x.org/p/%E5%9B%BE.png?x=1#y", "").textContent).toBe("图片无法导出：图.png");
    expect(missingImageBox("https://x.org/a.png", "说明").textContent).toBe("图片无法导出：说明");
    expect(missingImageBox("https://x.org/%E0%A4.png", "").textContent).toBe("图片无法导出：%E0%A4.png");
    expect(missingImageBox("x", "").className).toBe("image-missing");
  });

  it.each([
    [{ count: 3, scale: 1, reduced: true, failed: 0, downloaded: false }, "已导出为 3 张图片（文档较长，已按段落分开）"],
    [{ count: 3, scale: 1, reduced: true, failed: 0, downloaded: true }, "已下载 3 张图片"],
    [{ count: 1, scale: 2, reduced: false, failed: 0, downloaded: true }, "已下载图片"],
    [{ count: 1, scale: 1.75, reduced: true, failed: 0, downloaded: false }, "已导出为图片（文档较长，已按 1.75 倍清晰度输出）"],
    [{ count: 1, scale: 2, reduced: false, failed: 2, downloaded: false }, "已导出为图片，有 2 张图片无法载入，已用占位框代替"],
  ])("summary %#", (result, text) => expect(imageSummary(result)).toBe(text));
});
