// The rewrite vocabulary: built-in presets, the translation direction read
// from the text, and the user's custom actions.
import type { CustomSkill } from "../bridge";

export interface RewritePreset {
  id: string;
  label: string;
  hint: string;
  instruction: string;
  light?: boolean;
  custom?: boolean;
}

const MAIN: readonly RewritePreset[] = [
  { id: "polish", label: "润色", hint: "更通顺，不改意思", instruction: "把这段文字改得更通顺自然，保持原意、语气和信息量不变。" },
  { id: "tighten", label: "精简", hint: "删掉冗余", instruction: "删掉冗余和重复的表述，让句子更紧，但不要丢掉任何信息。" },
  { id: "formal", label: "更正式", hint: "书面表达", instruction: "把这段文字改成正式、书面的表达，适合文档或公文。" },
  { id: "casual", label: "更轻松", hint: "口语一点", instruction: "把这段文字改得更轻松、口语化，像在跟人讲话。" },
  {
    id: "translate",
    label: "中英互译",
    hint: "自动识别 · 保留 Markdown",
    instruction: "自动识别这段文字的主要语言：若为中文则翻译成自然地道的英文，若为英文或其他外文则翻译成自然流畅的简体中文，严格保留 Markdown 标记与代码原样。",
  },
  { id: "fix", label: "改错别字", hint: "只动错字和标点", instruction: "只修正错别字和标点，其余一字不改。" },
];

const LIGHT: readonly RewritePreset[] = [
  { id: "summary", label: "提炼摘要", hint: "轻量快模型", instruction: "提炼这段文字的核心摘要（1～3 句话），保留关键结论与数字，不要寒暄。", light: true },
  { id: "heading", label: "生成标题", hint: "轻量快模型", instruction: "为这段文字拟一个简明准确的 Markdown 二级标题（## 标题），并在标题下一行完整保留原文。", light: true },
];

const TO_CHINESE: RewritePreset = {
  id: "translate",
  label: "译成中文",
  hint: "英 → 中 · 保留 Markdown",
  instruction: "把这段文字翻译成自然流畅的简体中文，保留 Markdown 标记与代码原样。",
};
const TO_ENGLISH: RewritePreset = {
  id: "translate",
  label: "译成英文",
  hint: "中 → 英 · 保留 Markdown",
  instruction: "把这段文字翻译成自然地道的英文，保留 Markdown 标记与代码原样。",
};

export type Direction = "english" | "chinese" | "generic";

/** Which language a text reads as, leaving code and addresses out of the count. */
export function textDirection(text: string): Direction {
  const plain = text
    .replace(/```[\s\S]*?(?:```|$)/g, " ")
    .replace(/`[^`\n]*`/g, " ")
    .replace(/https?:\/\/\S+/g, " ");
  const c = (plain.match(/[\u3400-\u9fff\uf900-\ufaff]/g) ?? []).length;
  const l = (plain.match(/[A-Za-z]/g) ?? []).length;
  if (l > 0 && (c === 0 || (l >= 4 && c < 0.15 * l))) return "english";
  if (c > 0) return "chinese";
  return "generic";
}

/** Usable custom actions, numbered over the usable ones only. */
export function customPresets(custom: readonly CustomSkill[] | undefined): RewritePreset[] {
  const usable = (custom ?? []).filter((s) => s && typeof s.instruction === "string" && s.instruction.trim() !== "");
  return usable.map((s, i) => ({
    id: `custom-${i + 1}`,
    label: (typeof s.label === "string" ? s.label.trim() : "") || `自定义 ${i + 1}`,
    hint: "自定义",
    instruction: s.instruction.trim(),
    custom: true,
  }));
}

export function rewritePresets(custom: readonly CustomSkill[] | undefined, text?: string): RewritePreset[] {
  const main = MAIN.map((p) => {
    if (p.id !== "translate" || text === undefined) return p;
    const direction = textDirection(text);
    return direction === "english" ? TO_CHINESE : direction === "chinese" ? TO_ENGLISH : p;
  });
  return [...main, ...LIGHT, ...customPresets(custom)];
}
