// The AI settings dialog: switch, service presets, models with a live list,
// reasoning depth, the key (the page only ever learns whether one is saved),
// completion, custom actions; saving through the store and testing the saved
// configuration. Every answer of the shell is shown as text.
import type { AiStatus, CustomSkill } from "../bridge";
import { showKeyPlace } from "../key-place";
import { isComposing } from "../keys";
import type { AiStore } from "./store";

export const TEXT = {
  title: "AI 写作助手",
  enable: "启用 AI 写作助手",
  enableNote: "关闭后隐藏所有 AI 入口",
  provider: "服务商",
  baseUrl: "服务地址",
  baseUrlPlaceholder: "https://…/v1",
  mainModel: "主模型",
  refresh: "刷新",
  refreshTitle: "从服务端拉取最新可选模型列表",
  mainManual: "balanced / gemini-3.8-flash-c-pg",
  lightModel: "轻量模型",
  lightManual: "留空沿用主模型，如 fast（续写与一键整理）",
  sameAsMain: "沿用主模型",
  manual: "手动输入其他模型…",
  reasoning: "思考深度",
  apiKey: "API Key",
  clear: "清除",
  keySaved: "已经保存了一个 Key。留空则沿用，输入新的会覆盖。",
  keySavedPlaceholder: "已保存，留空不修改",
  noKey: "还没有设置 Key。",
  clearPending: "保存后就不再使用 AI：Key 会被删掉，续写和改写入口随之消失。输入新的 Key 可撤销。",
  completion: "停顿时给出续写建议",
  completionNote: "Tab 接受 · Esc 忽略",
  customHead: "自定义指令",
  addRow: "添加一条",
  customLead: "存几条你常用的改法，会出现在 AI 菜单和斜杠菜单里，最多 3 条。",
  customExample: "例如：名称「公文」，指令「改成正式公文语气，去掉口语和感叹号，数字不动」。指令写怎么改，而不是改成什么。",
  rowPlaceholders: ["公文", "更直接", "术语统一"],
  instructionPlaceholder: "怎么改，例如：改成正式公文语气，去掉口语，数字不动",
  remove: "删除",
  privacy:
    "开启后，仅你选中的文字、续写上下文或「一键整理」待排版的文本会发送到所选服务地址（内置免密通道仅做推理转发与每日限额计数，不存储文稿；填入自有服务地址则直接发往该服务）。自有 Key 只保存在这台电脑上。",
  /** Where no built-in relay or gateway carries the text (a build without them, or the user's own service). */
  privacyDirect:
    "开启后，仅你选中的文字、续写上下文或「一键整理」待排版的文本会发送到所选服务地址（直接发往该服务，不经 NoteWisp 转发）。自有 Key 只保存在这台电脑上。",
  test: "测试连接",
  cancel: "取消",
  save: "保存",
  fetching: "拉取中…",
  fetched: (n: number) => `已拉取 ${n} 个可选模型`,
  noList: "服务端未返回模型列表，可手动输入",
  fetchFailed: "拉取模型失败：",
  saved: "已保存",
  testing: "正在测试…",
  savedPrefix: "已保存 · ",
} as const;

export const MANUAL = "__custom__";
export const MAX_CUSTOM = 3;

export interface ServicePreset {
  id: string;
  name: string;
  baseUrl: string;
  model: string;
  fastModel: string;
  models: readonly string[];
}

// This build has no maker's relay, so the relay presets are not offered: the
// page would have no address to fill in for them.
export const SERVICE_PRESETS: readonly ServicePreset[] = [
  { id: "deepseek", name: "DeepSeek", baseUrl: "https://api.deepseek.com/v1", model: "deepseek-chat", fastModel: "", models: ["deepseek-chat", "deepseek-reasoner"] },
  { id: "qwen", name: "通义千问", baseUrl: "https://dashscope.aliyuncs.com/compatible-mode/v1", model: "qwen-plus", fastModel: "", models: ["qwen-plus", "qwen-turbo", "qwen-max"] },
  { id: "kimi", name: "Kimi", baseUrl: "https://api.moonshot.cn/v1", model: "moonshot-v1-8k", fastModel: "", models: ["moonshot-v1-8k", "moonshot-v1-32k"] },
  { id: "glm", name: "智谱", baseUrl: "https://open.bigmodel.cn/api/paas/v4", model: "glm-4-flash", fastModel: "", models: ["glm-4-flash", "glm-4-plus"] },
  { id: "openai", name: "OpenAI", baseUrl: "https://api.openai.com/v1", model: "gpt-4o-mini", fastModel: "", models: ["gpt-4o-mini", "gpt-4o"] },
  { id: "ollama", name: "本地 Ollama", baseUrl: "http://localhost:11434/v1", model: "qwen2.5:7b", fastModel: "", models: ["qwen2.5:7b", "llama3.1:8b"] },
  { id: "custom", name: "自定义", baseUrl: "", model: "", fastModel: "", models: [] },
];

export const MODEL_DESCRIPTIONS: Readonly<Record<string, string>> = {
  balanced: "balanced · 均衡主模型（FernoDAX + Gemini 3.8 兜底）",
  fast: "fast · 极速轻量（续写与一键整理）",
  "gemini-3.8-flash-c-pg": "gemini-3.8-flash-c-pg · 华为云 Gemini 3.8 长期底座",
  auto: "auto · 自动路由",
};

export const REASONING_OPTIONS: readonly (readonly [string, string])[] = [
  ["", "默认（跟随服务端）"],
  ["off", "关闭（off，最快）"],
  ["low", "轻度（low）"],
  ["medium", "适中（medium）"],
  ["high", "深度（high）"],
];

const stripSlashes = (url: string) => url.trim().replace(/\/+$/, "");

/** The preset a saved address belongs to; none for any other address. */
export function presetFor(baseUrl: string, _model = ""): ServicePreset | null {
  const url = stripSlashes(baseUrl);
  if (!url) return null;
  return SERVICE_PRESETS.find((p) => p.baseUrl !== "" && p.baseUrl === url) ?? null;
}

/** The picker's choices: the fetched list when there is one, else the preset's, then the preset's without repeats. */
export function modelChoices(fetched: readonly string[], preset: ServicePreset | null): string[] {
  const own = preset?.models ?? [];
  const first = fetched.length > 0 ? fetched : own;
  return [...new Set([...first, ...own])];
}

export interface AiSettingsOptions {
  store: AiStore;
  doc?: Document;
  /** Called once the dialog has gone. */
  onClose?: () => void;
}

const SAVE_CLOSE_MS = 600;

export interface AiSettingsDialog {
  element: HTMLElement;
  close(): void;
}

export function openAiSettings(options: AiSettingsOptions): AiSettingsDialog {
  const { store } = options;
  const doc = options.doc ?? document;
  const win = doc.defaultView ?? window;
  doc.querySelector(".ai-overlay")?.dispatchEvent(new CustomEvent("ai-settings-close"));
  doc.querySelector(".ai-overlay")?.remove();
  const status: AiStatus = store.status;

  const el = <K extends keyof HTMLElementTagNameMap>(tag: K, className = "", textContent = ""): HTMLElementTagNameMap[K] => {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (textContent) node.textContent = textContent;
    return node;
  };
  const button = (label: string, className = "text-button") => {
    const b = el("button", className, label);
    b.type = "button";
    return b;
  };
  const field = (label: string, ...controls: HTMLElement[]) => {
    const row = el("label", "ai-field");
    row.append(el("span", "ai-field-label", label), ...controls);
    return row;
  };
  const toggle = (label: string, note: string, on: boolean) => {
    const row = el("label", "ai-switch");
    const input = el("input");
    input.type = "checkbox";
    input.checked = on;
    const words = el("span", "ai-switch-text");
    words.append(el("span", "", label), el("small", "ai-note", note));
    row.append(input, words);
    return { row, input };
  };

  const overlay = el("div", "overlay ai-overlay");
  const panel = el("div", "ai-panel");
  panel.setAttribute("role", "dialog");
  panel.setAttribute("aria-modal", "true");
  panel.setAttribute("aria-label", TEXT.title);
  overlay.append(panel);

  // 1-2. Heading and the switch.
  panel.append(el("h2", "ai-title", TEXT.title));
  const enabled = toggle(TEXT.enable, TEXT.enableNote, status.enabled !== false);
  panel.append(enabled.row);

  // 3. Service and address.
  const presetSelect = el("select", "ai-preset");
  for (const p of SERVICE_PRESETS) {
    const option = el("option", "", p.name);
    option.value = p.id;
    presetSelect.append(option);
  }
  const initialPreset = presetFor(status.baseUrl, status.model);
  presetSelect.value = initialPreset?.id ?? "custom";
  const baseInput = el("input", "ai-base");
  baseInput.type = "text";
  baseInput.spellcheck = false;
  baseInput.placeholder = TEXT.baseUrlPlaceholder;
  baseInput.value = status.baseUrl;
  panel.append(field(TEXT.provider, presetSelect), field(TEXT.baseUrl, baseInput));

  // 4-5. Models.
  const mainPicker = el("select", "ai-model-pick");
  const refresh = button(TEXT.refresh, "text-button ai-refresh");
  refresh.title = TEXT.refreshTitle;
  const mainField = el("input", "ai-model");
  mainField.type = "text";
  mainField.spellcheck = false;
  mainField.placeholder = TEXT.mainManual;
  mainField.value = status.model;
  mainField.hidden = true;
  const lightPicker = el("select", "ai-fast-pick");
  const lightField = el("input", "ai-fast");
  lightField.type = "text";
  lightField.spellcheck = false;
  lightField.placeholder = TEXT.lightManual;
  lightField.value = status.fastModel;
  lightField.hidden = true;
  panel.append(field(TEXT.mainModel, mainPicker, refresh, mainField), field(TEXT.lightModel, lightPicker, lightField));

  // 6. Reasoning and key.
  const reasoning = el("select", "ai-effort");
  for (const [value, label] of REASONING_OPTIONS) {
    const option = el("option", "", label);
    option.value = value;
    reasoning.append(option);
  }
  reasoning.value = REASONING_OPTIONS.some(([v]) => v === status.reasoningEffort) ? status.reasoningEffort : "";
  const keyInput = el("input", "ai-key");
  keyInput.type = "password";
  keyInput.autocomplete = "off";
  keyInput.spellcheck = false;
  const keyNote = el("span", "ai-key-note");
  const clearKey = button(TEXT.clear, "text-button ai-key-clear");
  const keyRow = el("div", "ai-key-row");
  keyRow.append(keyNote, clearKey);
  const keyPlace = el("p", "ai-note ai-key-place");
  panel.append(field(TEXT.reasoning, reasoning), field(TEXT.apiKey, keyInput), keyRow, keyPlace);

  // 7. Completion.
  const completion = toggle(TEXT.completion, TEXT.completionNote, status.completion === true);
  panel.append(completion.row);

  // 8. Custom actions.
  const customHead = el("div", "ai-custom-head");
  const addRow = button(TEXT.addRow, "text-button ai-custom-add");
  customHead.append(el("span", "", TEXT.customHead), addRow);
  const rows = el("div", "ai-custom-rows");
  panel.append(customHead, el("p", "ai-note", TEXT.customLead), el("p", "ai-note ai-example", TEXT.customExample), rows);

  // 9-10. Privacy and the footer.
  panel.append(el("p", "ai-note ai-privacy", status.builtin || status.gateway ? TEXT.privacy : TEXT.privacyDirect));
  const footer = el("div", "ai-footer");
  const testButton = button(TEXT.test, "text-button ai-test");
  const result = el("span", "ai-result");
  result.setAttribute("role", "status");
  const cancel = button(TEXT.cancel, "text-button ai-cancel");
  const save = button(TEXT.save, "text-button primary ai-save");
  footer.append(testButton, result, cancel, save);
  panel.append(footer);

  // ---- state ----
  let fetched: string[] = [];
  let fetchSeq = 0;
  let clearPending = false;
  let closed = false;
  let hasKey = status.hasKey;
  let keyStore = status.keyStore;
  let keyAside = status.keyAside;
  const currentPreset = () => SERVICE_PRESETS.find((p) => p.id === presetSelect.value) ?? null;

  const showResult = (textValue: string, state: "ok" | "error" | "" = "") => {
    result.textContent = textValue;
    result.dataset.state = state;
  };

  function fillPicker(picker: HTMLSelectElement, input: HTMLInputElement, light: boolean) {
    const choices = modelChoices(fetched, currentPreset());
    picker.replaceChildren();
    if (light) {
      const same = el("option", "", TEXT.sameAsMain);
      same.value = "";
      picker.append(same);
    }
    for (const id of choices) {
      const option = el("option", "", MODEL_DESCRIPTIONS[id] ?? id);
      option.value = id;
      picker.append(option);
    }
    const manual = el("option", "", TEXT.manual);
    manual.value = MANUAL;
    picker.append(manual);
    const value = input.value.trim();
    if ((light && value === "") || choices.includes(value)) {
      picker.value = value;
      input.hidden = true;
    } else {
      picker.value = MANUAL;
      input.hidden = false;
    }
  }
  const rebuildPickers = () => {
    fillPicker(mainPicker, mainField, false);
    fillPicker(lightPicker, lightField, true);
  };
  const onPick = (picker: HTMLSelectElement, input: HTMLInputElement) => () => {
    if (picker.value === MANUAL) {
      input.hidden = false;
      input.focus();
    } else {
      input.value = picker.value;
      input.hidden = true;
    }
  };
  mainPicker.addEventListener("change", onPick(mainPicker, mainField));
  lightPicker.addEventListener("change", onPick(lightPicker, lightField));

  function keyState() {
    showKeyPlace(keyPlace, keyStore, keyAside);
    if (clearPending) return;
    keyInput.placeholder = hasKey ? TEXT.keySavedPlaceholder : "";
    keyNote.textContent = hasKey ? TEXT.keySaved : TEXT.noKey;
    clearKey.hidden = !hasKey;
  }

  async function fetchModels(loud: boolean) {
    const baseUrl = baseInput.value.trim();
    if (!baseUrl) {
      fetched = [];
      rebuildPickers();
      return;
    }
    const seq = ++fetchSeq;
    refresh.disabled = true;
    refresh.textContent = TEXT.fetching;
    const key = keyInput.value.trim();
    try {
      const list = await store.models(key ? { baseUrl, apiKey: key } : { baseUrl });
      if (seq !== fetchSeq || closed) return;
      if (list.length > 0) {
        fetched = list;
        rebuildPickers();
        if (loud) showResult(TEXT.fetched(list.length), "ok");
      } else if (loud) {
        showResult(TEXT.noList);
      }
    } catch (e) {
      if (seq !== fetchSeq || closed) return;
      if (loud) showResult(TEXT.fetchFailed + String(e), "error");
    } finally {
      if (seq === fetchSeq && !closed) {
        refresh.disabled = false;
        refresh.textContent = TEXT.refresh;
      }
    }
  }

  function addCustomRow(skill: CustomSkill | null, focus: boolean) {
    const index = rows.children.length;
    if (index >= MAX_CUSTOM) return;
    const row = el("div", "ai-custom-row");
    const name = el("input", "ai-custom-name");
    name.type = "text";
    name.maxLength = 12;
    name.placeholder = TEXT.rowPlaceholders[index] ?? "";
    name.value = skill?.label ?? "";
    const instruction = el("input", "ai-custom-instruction");
    instruction.type = "text";
    instruction.maxLength = 200;
    instruction.placeholder = TEXT.instructionPlaceholder;
    instruction.value = skill?.instruction ?? "";
    const remove = button(TEXT.remove, "text-button ai-custom-remove");
    remove.addEventListener("click", () => {
      row.remove();
      [...rows.querySelectorAll<HTMLInputElement>(".ai-custom-name")].forEach((input, i) => (input.placeholder = TEXT.rowPlaceholders[i] ?? ""));
      addRow.hidden = rows.children.length >= MAX_CUSTOM;
    });
    row.append(name, instruction, remove);
    rows.append(row);
    addRow.hidden = rows.children.length >= MAX_CUSTOM;
    if (focus) name.focus();
  }

  // ---- initial values ----
  if (status.model === "smart" && initialPreset === null && status.builtin) mainField.value = "balanced";
  for (const skill of status.custom.slice(0, MAX_CUSTOM)) addCustomRow(skill, false);
  addRow.hidden = rows.children.length >= MAX_CUSTOM;
  rebuildPickers();
  keyState();

  // ---- events ----
  presetSelect.addEventListener("change", () => {
    fetched = [];
    const preset = currentPreset();
    if (!preset || preset.id === "custom") {
      rebuildPickers();
      baseInput.focus();
    } else {
      baseInput.value = preset.baseUrl;
      mainField.value = preset.model;
      lightField.value = preset.fastModel;
      rebuildPickers();
      if (!hasKey && !clearPending) {
        keyInput.placeholder = "";
        keyNote.textContent = TEXT.noKey;
      }
    }
    void fetchModels(false);
  });
  refresh.addEventListener("click", () => void fetchModels(true));
  addRow.addEventListener("click", () => addCustomRow(null, true));
  clearKey.addEventListener("click", () => {
    clearPending = true;
    keyInput.value = "";
    clearKey.hidden = true;
    showResult("");
    keyNote.textContent = TEXT.clearPending;
  });
  keyInput.addEventListener("input", () => {
    if (!clearPending) return;
    clearPending = false;
    keyState();
  });

  async function doSave() {
    const key = keyInput.value.trim();
    const changes = {
      enabled: enabled.input.checked,
      baseUrl: baseInput.value.trim(),
      model: mainField.value.trim(),
      fastModel: lightField.value.trim(),
      reasoningEffort: reasoning.value,
      ...(clearPending ? { apiKey: "" } : key ? { apiKey: key } : {}),
      completion: completion.input.checked,
      custom: [...rows.querySelectorAll(".ai-custom-row")].map((row) => ({
        label: (row.querySelector<HTMLInputElement>(".ai-custom-name")?.value ?? "").trim(),
        instruction: (row.querySelector<HTMLInputElement>(".ai-custom-instruction")?.value ?? "").trim(),
      })),
    };
    const next = await store.configure(changes);
    clearPending = false;
    keyInput.value = "";
    hasKey = next.hasKey;
    keyStore = next.keyStore;
    keyAside = next.keyAside;
    keyState();
    return next;
  }

  save.addEventListener("click", async () => {
    save.disabled = true;
    try {
      await doSave();
      showResult(TEXT.saved, "ok");
      win.setTimeout(close, SAVE_CLOSE_MS);
    } catch (e) {
      showResult(String(e), "error");
    } finally {
      save.disabled = false;
    }
  });
  testButton.addEventListener("click", async () => {
    testButton.disabled = true;
    showResult(TEXT.testing);
    try {
      await doSave();
      const reply = await store.test();
      if (!closed) showResult(TEXT.savedPrefix + String(reply), "ok");
    } catch (e) {
      if (!closed) showResult(String(e), "error");
    } finally {
      testButton.disabled = false;
    }
  });

  function onKey(e: KeyboardEvent) {
    if (e.key !== "Escape" || isComposing(e)) return;
    e.preventDefault();
    e.stopPropagation();
    close();
  }
  function close() {
    if (closed) return;
    closed = true;
    win.removeEventListener("keydown", onKey, true);
    overlay.remove();
    options.onClose?.();
  }
  win.addEventListener("keydown", onKey, true);
  overlay.addEventListener("mousedown", (e) => {
    if (e.target === overlay) close();
  });
  overlay.addEventListener("ai-settings-close", close);
  cancel.addEventListener("click", close);

  doc.body.append(overlay);
  (hasKey ? baseInput : keyInput).focus();
  void fetchModels(false);
  return { element: overlay, close };
}
