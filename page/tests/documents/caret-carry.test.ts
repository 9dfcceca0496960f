// The source view's caret carried into the text the next view opens with. The
// view counts a CRLF as one character, whether its own text writes the file's
// CRLF breaks back or shows them as LF; the offset carried is the text's own.
import { describe, expect, it } from "vitest";
import { caretOffsetIn } from "../../src/documents/caret-carry";
import type { DocumentEditor } from "../../src/documents/editor";

/** A source view showing `own`, its caret at `head` (an offset as the view counts). */
function sourceView(own: string, head: number): DocumentEditor {
  return { kind: "source", view: { state: { selection: { main: { head } } } }, getMarkdown: () => own } as unknown as DocumentEditor;
}

const CRLF = "# 标题\r\n\r\n第一段\r\n第二行\r\n\r\n- 项目‸甲\r\n";

describe("caretOffsetIn from the source view", () => {
  it.each([
    ["the file's CRLF text, written back as it is", CRLF, CRLF],
    ["the file's CRLF text, shown with LF breaks", CRLF, CRLF.replace(/\r\n/g, "\n")],
    ["a text of LF breaks", CRLF.replace(/\r\n/g, "\n"), CRLF.replace(/\r\n/g, "\n")],
    ["mixed breaks, written back as they are", CRLF.replace("第一段\r\n", "第一段\n"), CRLF.replace("第一段\r\n", "第一段\n")],
  ])("%s: the caret stays before the same character", async (_what, marked, ownMarked) => {
    const text = marked.replace("‸", "");
    const own = ownMarked.replace("‸", "");
    // The view's offset: its text with every line break counted as one character.
    const head = ownMarked.replace(/\r\n/g, "\n").indexOf("‸");
    const offset = await caretOffsetIn(sourceView(own, head), text, () => undefined);
    expect(offset).toBe(marked.indexOf("‸"));
  });

  it("answers nothing for a text the view does not show", async () => {
    expect(await caretOffsetIn(sourceView("别的文字\n", 2), CRLF.replace("‸", ""), () => undefined)).toBeNull();
  });
});
