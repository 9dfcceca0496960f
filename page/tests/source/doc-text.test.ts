// The source view's text built in slices must be the text CodeMirror builds
// from the whole string, line for line, wherever the slices are cut.
import { Text } from "@codemirror/state";
import { expect, test } from "vitest";
import { buildText } from "../../src/source/doc-text";

const whole = (s: string) => Text.of(s.split(/\r\n?|\n/));

test.each([
  ["CRLF pairs on every boundary", "a\r\nbb\r\nccc\r\n\r\nd"],
  ["lone CR line ends", "一\r二\r\r三\n四"],
  ["CJK and a surrogate pair", "第一行𠀀\n第二行\n\n```js\nconst 代码 = 1;\n```\n"],
  ["one line longer than a slice", "x".repeat(50) + "\ny"],
  ["blank lines only", "\n\n\n\n\n\n"],
])("%s", async (_name, content) => {
  for (const size of [1, 2, 3, 5, 8]) {
    let pauses = 0;
    const built = await buildText(content, { size, pause: async () => void (pauses += 1) });
    const expected = whole(content);
    expect(built.toString()).toBe(expected.toString());
    expect(built.lines).toBe(expected.lines);
    expect(built.eq(expected)).toBe(true);
    if (content.length > size * 2 && content.includes("\n")) expect(pauses).toBeGreaterThan(0);
  }
});
