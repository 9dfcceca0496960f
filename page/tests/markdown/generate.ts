// Seeded generator of mixed Markdown documents: headings, paragraphs with
// inline marks in Latin and CJK text, lists (nested, loose, task, adjacent),
// tables, fenced and indented code, math, quotes, images with sizes, rules
// and raw HTML. The same seed always gives the same text.

export interface GenerateOptions {
  seed: number;
  /** Approximate length in characters; the text stops after the block that reaches it. */
  size: number;
  /** Share of CJK words in running text, 0..1. */
  cjk?: number;
  /** Rows of one table placed in the middle, for row slicing. */
  bigTableRows?: number;
}

export type Random = () => number;

/** mulberry32: tiny, fast and good enough for test data. */
export function seeded(seed: number): Random {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const LATIN = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore et dolore magna aliqua".split(" ");
const CJK = "中文 测试 文档 编辑器 段落 表格 列表 标题 图片 代码 日本語 テキスト 한국어 문장 全角".split(" ");
const LANGS = ["js", "ts", "python", "rust", "", "text", "json"];

export function generateMarkdown({ seed, size, cjk = 0.4, bigTableRows = 0 }: GenerateOptions): string {
  const rnd = seeded(seed);
  const int = (lo: number, hi: number) => lo + Math.floor(rnd() * (hi - lo + 1));
  const pick = <T>(xs: readonly T[]): T => xs[Math.floor(rnd() * xs.length)]!;
  const chance = (p: number) => rnd() < p;

  const word = () => (chance(cjk) ? pick(CJK) : pick(LATIN));
  const inline = (): string => {
    const w = word();
    const r = rnd();
    if (r < 0.05) return `**${w}**`;
    if (r < 0.09) return `*${w}*`;
    if (r < 0.12) return `\`${w}\``;
    if (r < 0.14) return `[${w}](https://example.com/${int(1, 99)})`;
    if (r < 0.15) return `~~${w}~~`;
    if (r < 0.16) return `$x_${int(1, 9)}$`;
    if (r < 0.17) return `<kbd>${w}</kbd>`;
    return w;
  };
  const sentence = (n: number) => Array.from({ length: n }, inline).join(" ");
  const lines = (n: number, words: number) => Array.from({ length: n }, () => sentence(words)).join("\n");

  const listItems = (depth: number, ordered: boolean, marker: string, task: boolean): string => {
    const count = int(1, 4);
    const loose = chance(0.2);
    const out: string[] = [];
    for (let i = 0; i < count; i++) {
      const box = task ? (chance(0.5) ? "[ ] " : "[x] ") : "";
      const m = ordered ? `${i + 1}${marker}` : marker;
      const pad = " ".repeat(m.length + 1);
      let item = `${m} ${box}${sentence(int(2, 8))}`;
      if (depth < 2 && chance(0.25)) {
        const o = chance(0.3);
        item += `\n${listItems(depth + 1, o, o ? "." : pick(["-", "*"]), false).replace(/^/gm, pad)}`;
      }
      out.push(item);
    }
    return out.join(loose ? "\n\n" : "\n");
  };

  const table = (rows: number): string => {
    const cols = int(2, 5);
    const align = ["---", ":--", ":-:", "--:"];
    const row = () => `| ${Array.from({ length: cols }, () => sentence(int(1, 3))).join(" | ")} |`;
    const out = [row(), `|${Array.from({ length: cols }, () => pick(align)).join("|")}|`];
    for (let i = 0; i < rows; i++) out.push(row());
    return out.join("\n");
  };

  const blocks: Array<() => string> = [
    () => `${"#".repeat(int(1, 6))} ${sentence(int(1, 6))}`,
    () => lines(int(1, 4), int(4, 16)),
    () => lines(int(1, 3), int(4, 16)),
    () => listItems(0, false, pick(["-", "*", "+"]), chance(0.2)),
    () => listItems(0, true, pick([".", ")"]), false),
    () => table(int(1, 6)),
    () => {
      const fence = pick(["```", "~~~", "````"]);
      const body = Array.from({ length: int(1, 8) }, () => `${"  ".repeat(int(0, 2))}${sentence(int(1, 6))}`).join("\n");
      return `${fence}${pick(LANGS)}\n${body}\n${fence}`;
    },
    () => `$$\n${sentence(3)} = \\frac{${int(1, 9)}}{${int(1, 9)}}\n$$`,
    () => `    ${sentence(3)}\n    ${sentence(2)}`,
    () => `> ${lines(int(1, 3), int(3, 10)).replace(/\n/g, "\n> ")}${chance(0.3) ? `\n>\n> - ${sentence(3)}` : ""}`,
    () => {
      const alt = chance(0.5) ? sentence(1).replace(/[*`[\]~$<>]/g, "") : "";
      const ratio = chance(0.5) ? `${alt ? "|" : ""}${(int(1, 100) / 100).toFixed(2)}` : "";
      const title = chance(0.5) ? ` "${word()}"` : "";
      return `![${alt}${ratio}](img/${int(1, 999)}.png${title})`;
    },
    () => pick(["***", "---", "___"]),
    () => pick([`<!-- ${sentence(3)} -->`, `<div>\n${sentence(4)}\n</div>`, `<!--\n${sentence(2)}\n\n${sentence(2)}\n-->`]),
  ];

  const out: string[] = [];
  let length = 0;
  let placedTable = bigTableRows === 0;
  let forceBlank = false;
  while (length < size) {
    let block = pick(blocks)();
    let blankAround = forceBlank;
    forceBlank = false;
    if (!placedTable && length >= size / 2) {
      // Blank lines around it, so it can be parsed in row slices.
      block = table(bigTableRows);
      placedTable = true;
      blankAround = forceBlank = true;
    }
    // Mostly blank-line separated, sometimes tight, so headings also follow text directly.
    const sep = out.length === 0 ? "" : blankAround || chance(0.9) ? "\n\n" : "\n";
    out.push(sep + block);
    length += sep.length + block.length;
  }
  return `${out.join("")}\n`;
}
