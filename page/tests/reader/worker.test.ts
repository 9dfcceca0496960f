// The reader's worker, run in this thread: what it posts for a long text, in order.
import { expect, test, vi } from "vitest";
import { until } from "../until";

test("a long text's outline is posted from its lines before the text is paged, and the paged one follows", async () => {
  const posted: { type: string; headings?: unknown }[] = [];
  vi.stubGlobal("self", { postMessage: (message: { type: string }) => posted.push(message) });
  await import("../../src/reader/worker");
  const body = "Words of a paragraph that go on for a while. ".repeat(40);
  const text = ["# Start", body, "```", "# not a heading", "```", "## Middle `part`", body.repeat(8), "Setext", "======", "### End"].join("\n\n");
  (self as unknown as { onmessage: (e: { data: unknown }) => void }).onmessage({ data: { type: "open", text } });
  await until(() => expect(posted.at(-1)?.type).toBe("words"));
  vi.unstubAllGlobals();

  expect(posted.map((m) => m.type)).toEqual(["lead", "outline", "document", "words"]);
  expect(posted[1]!.headings).toEqual([
    { level: 1, text: "Start", line: 1 },
    { level: 2, text: "Middle part", line: 11 },
    { level: 3, text: "End", line: 19 },
  ]);
});
