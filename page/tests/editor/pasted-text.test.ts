// UTF-8 that a program offered under a Latin-1 type arrives one character per
// byte; it is read as UTF-8 again, and nothing else is.
import { describe, expect, it } from "vitest";
import { clipboardText } from "../../src/editor/pasted-text";
import { asLatin1 } from "./clipboard";

describe("clipboard text", () => {
  it.each([
    ["UTF-8 read as Latin-1", asLatin1("文字 and ü"), "文字 and ü"],
    ["plain ASCII", "just text\n\tindented", "just text\n\tindented"],
    ["Latin-1 proper: an accented letter before ASCII", "Café naïve", "Café naïve"],
    ["Latin-1 proper: two accented letters in a row", "Ãa", "Ãa"],
    ["text that is already Unicode", "文字 é", "文字 é"],
  ])("%s", (_name, given, meant) => {
    expect(clipboardText(given)).toBe(meant);
  });
});
