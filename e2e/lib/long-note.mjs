// A long note for the opening checks: some BYTES of headings, paragraphs,
// lists, code and tables in the program's own dialect (so a save changes
// nothing but what was typed), opening with a paragraph and ending with one.

const WORDS = "the editor keeps every note local while long documents open with tables lists and code 中文 段落 表格".split(" ");

export const FIRST_PARAGRAPH = "Opening paragraph.";
export const LAST_PARAGRAPH = "The last paragraph.";

export function longNote(bytes) {
  const out = [FIRST_PARAGRAPH];
  let size = FIRST_PARAGRAPH.length;
  let n = 0;
  const words = (count) => Array.from({ length: count }, (_, i) => WORDS[(n * 7 + i * 3) % WORDS.length]).join(" ");
  while (size < bytes) {
    n++;
    let block;
    switch (n % 6) {
      case 0:
        block = `## Section ${n}`;
        break;
      case 1:
        block = `- ${words(6)}\n- ${words(5)}\n- ${words(7)}`;
        break;
      case 2:
        block = "```js\n" + `const n${n} = ${n};\nconsole.log(n${n});\n` + "```";
        break;
      case 3:
        block = `| a | b |\n| - | - |\n| ${words(2)} | ${n} |`;
        break;
      default:
        block = `Paragraph ${n}: ${words(30)}.`;
    }
    out.push(block);
    size += Buffer.byteLength(block) + 2;
  }
  out.push(LAST_PARAGRAPH);
  return out.join("\n\n") + "\n";
}
