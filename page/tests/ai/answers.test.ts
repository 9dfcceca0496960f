// Answer clean-up while streaming, the translation direction and the preset list.
import { describe, expect, it } from "vitest";
import { previewAnswer } from "../../src/ai/blocks";
import { customPresets, rewritePresets, textDirection } from "../../src/ai/presets";

describe("streamed answer preview", () => {
  it.each<[string, string, string, string]>([
    ["plain text is start-trimmed", "  改好的文字", "", "改好的文字"],
    ["an opening fence waits for its line break", "```", "", ""],
    ["an opening fence without a line break yet", "```mark", "", ""],
    ["the fence line goes once it is complete", "```markdown\n改好的", "", "改好的"],
    ["a closing fence goes too", "```\n改好的\n```", "", "改好的"],
    ["a fence line with a space is not a fence", "``` 不是语言\n正文", "", "``` 不是语言\n正文"],
    ["a source that starts with a fence keeps the answer's fences", "```js\ncode\n```\nmore", "```js\ncode\n```\nmore", "```js\ncode\n```\nmore"],
  ])("%s", (_name, text, source, expected) => {
    expect(previewAnswer(text, source)).toBe(expected);
  });
});

describe("translation direction", () => {
  const latin = "a".repeat(100);
  it.each<[string, string, string]>([
    ["100 letters and 10 CJK read as English", latin + "中".repeat(10), "english"],
    ["100 letters and 15 CJK read as Chinese", latin + "中".repeat(15), "chinese"],
    ["digits and punctuation only", "123, 456!", "generic"],
    ["code and addresses are not counted", "中文说明 `const x = value` https://example.com/path ```\nlet y = other\n```", "chinese"],
    ["a short English sentence", "Hello world", "english"],
  ])("%s", (_name, text, direction) => {
    expect(textDirection(text)).toBe(direction);
  });

  it("shows the translate row for the selected text", () => {
    const label = (text?: string) => rewritePresets([], text).find((p) => p.id === "translate")!.label;
    expect(label("Hello there, world")).toBe("译成中文");
    expect(label("你好世界")).toBe("译成英文");
    expect(label("1234")).toBe("中英互译");
    expect(label()).toBe("中英互译");
  });
});

describe("presets", () => {
  it("lists the six main ones, the two light ones, then usable custom actions numbered over themselves", () => {
    const list = rewritePresets([
      { label: "", instruction: "  " },
      { label: "", instruction: "去掉感叹号" },
      { label: " 公文 ", instruction: " 改成公文 " },
    ]);
    expect(list.map((p) => p.id)).toEqual(["polish", "tighten", "formal", "casual", "translate", "fix", "summary", "heading", "custom-1", "custom-2"]);
    expect(list.filter((p) => p.light).map((p) => p.label)).toEqual(["提炼摘要", "生成标题"]);
    expect(customPresets([{ label: "", instruction: "去掉感叹号" }, { label: " 公文 ", instruction: " 改成公文 " }])).toEqual([
      { id: "custom-1", label: "自定义 1", hint: "自定义", instruction: "去掉感叹号", custom: true },
      { id: "custom-2", label: "公文", hint: "自定义", instruction: "改成公文", custom: true },
    ]);
  });
});
