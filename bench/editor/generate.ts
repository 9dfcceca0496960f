// Seeded Markdown documents of a given size in UTF-8 bytes, shaped like long
// notes: headings every few blocks, paragraphs mixing Chinese and Latin text
// with inline marks and links, bullet, ordered and task lists, tables, fenced
// code and quotes. The same seed and size always give the same text.
//
// The "small" shape is a note of many small blocks instead (about 12,000
// top-level blocks per MB): short headings and paragraphs, small tables, code
// blocks and lists, as in a log or a collection of snippets.

import { seeded } from "../../page/tests/markdown/generate";

const LATIN = "the editor keeps every note local and fast while long documents open smoothly with tables lists and code blocks".split(" ");
const CJK = "中文 文档 编辑器 段落 表格 列表 标题 图片 代码 笔记 本地 保存 快速 打开 长文档 写作".split(" ");
const LANGS = ["ts", "js", "python", "rust", "json", "bash", ""];

export type Shape = "long" | "small";

export function generateDocument(bytes: number, seed = 1, shape: Shape = "long"): string {
  const rnd = seeded(seed);
  const int = (lo: number, hi: number) => lo + Math.floor(rnd() * (hi - lo + 1));
  const pick = <T>(xs: readonly T[]): T => xs[Math.floor(rnd() * xs.length)]!;

  const word = () => (rnd() < 0.45 ? pick(CJK) : pick(LATIN));
  const inline = () => {
    const w = word();
    const r = rnd();
    if (r < 0.04) return `**${w}**`;
    if (r < 0.07) return `*${w}*`;
    if (r < 0.09) return `\`${w}\``;
    if (r < 0.1) return `[${w}](https://example.com/${int(1, 999)})`;
    return w;
  };
  const sentence = (n: number) => Array.from({ length: n }, inline).join(" ");
  const list = (ordered: boolean, task: boolean) =>
    Array.from({ length: int(2, 6) }, (_, i) => {
      const marker = ordered ? `${i + 1}.` : "-";
      const box = task ? (rnd() < 0.5 ? "[ ] " : "[x] ") : "";
      const nested = rnd() < 0.2 ? `\n   - ${sentence(int(3, 8))}` : "";
      return `${marker} ${box}${sentence(int(4, 14))}${nested}`;
    }).join("\n");
  const table = () => {
    const cols = int(2, 5);
    const row = () => `| ${Array.from({ length: cols }, () => sentence(int(1, 3))).join(" | ")} |`;
    return [row(), `| ${Array(cols).fill("---").join(" | ")} |`, ...Array.from({ length: int(2, 8) }, row)].join("\n");
  };
  const code = () => {
    const lines = Array.from({ length: int(3, 14) }, () => `${"  ".repeat(int(0, 2))}const v${int(1, 99)} = "${word()}";`);
    return `\`\`\`${pick(LANGS)}\n${lines.join("\n")}\n\`\`\``;
  };

  const smallList = () =>
    Array.from({ length: int(2, 4) }, (_, i) => `${rnd() < 0.3 ? `${i + 1}.` : "-"} ${sentence(int(2, 6))}`).join("\n");
  const smallTable = () => {
    const row = () => `| ${sentence(1)} | ${sentence(1)} |`;
    return [row(), "| --- | --- |", row()].join("\n");
  };
  const smallCode = () => `\`\`\`${pick(LANGS)}\nconst v${int(1, 99)} = "${word()}";\n\`\`\``;

  const blocks: Array<[number, () => string]> =
    shape === "small"
      ? [
          [60, () => sentence(int(5, 24))],
          [12, smallList],
          [6, smallTable],
          [8, smallCode],
        ]
      : [
    [40, () => Array.from({ length: int(1, 3) }, () => sentence(int(8, 30))).join("\n")],
    [12, () => list(false, false)],
    [6, () => list(true, false)],
    [3, () => list(false, true)],
    [6, () => table()],
    [6, () => code()],
    [4, () => `> ${sentence(int(6, 20))}`],
  ];
  const total = blocks.reduce((n, [w]) => n + w, 0);
  const block = () => {
    let r = rnd() * total;
    for (const [w, make] of blocks) {
      r -= w;
      if (r < 0) return make();
    }
    return blocks[0]![1]();
  };

  const encoder = new TextEncoder();
  const out: string[] = [];
  let size = 0;
  let sinceHeading = 99;
  while (size < bytes) {
    let text: string;
    if (sinceHeading >= (shape === "small" ? int(2, 5) : int(4, 9))) {
      text = `${"#".repeat(int(1, 3))} ${sentence(shape === "small" ? int(1, 3) : int(2, 6))}`;
      sinceHeading = 0;
    } else {
      text = block();
      sinceHeading++;
    }
    const piece = `${text}\n\n`;
    out.push(piece);
    size += encoder.encode(piece).length;
  }
  return out.join("");
}
