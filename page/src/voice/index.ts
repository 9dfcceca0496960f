// Dictation on the page: the floating button that records, stops and puts
// the transcript at the caret, and the dialog for the speech service. The
// microphone is the shell's; the page never asks the browser for one.
import type { VoiceChanges, VoiceStatus } from "../bridge";
import { errorText } from "../errors";
import { icon } from "../icons";
import { showKeyPlace } from "../key-place";
import { isComposing } from "../keys";
import { openOverlay } from "../overlay";
import type { PageContext } from "../parts";
import "./voice.css";

export type VoiceState = "idle" | "starting" | "recording" | "working";

export const TEXT = {
  titles: {
    idle: "语音输入：点一下开始，说完再点一下",
    starting: "正在等待麦克风…",
    recording: "正在录音，点一下结束",
    working: "正在转成文字…",
  },
  waiting: "等待",
  working: "识别中",
  noDocument: "没有打开的文档，转写结果没有落字",
  dialog: "语音输入",
  lead: "可选功能。不填 Key 也能照常写文档，只是没有语音输入。",
  provider: "服务商",
  base: "服务地址",
  model: "模型",
  key: "API Key",
  clear: "清除",
  privacy: "录音只在这台电脑上完成，只有你按下的那段音频会发到上面填的地址。Key 只保存在这台电脑上。",
  test: "验证 Key",
  cancel: "取消",
  save: "保存",
  savedKeyPlaceholder: "已保存，留空不修改",
  savedKeyNote: "已经保存了一个 Key。留空则沿用，输入新的会覆盖。",
  noKeyNote: "还没有设置 Key。",
  clearNote: "保存后会删掉这个 Key，语音按钮随之消失。输入新的 Key 可撤销。",
  borrowed: "没填 Key，正在借用 AI 设置里的 Key（两家是同一个服务）。想让语音独立，可以在这里单独填一个。",
  otherHost: (host: string) => `AI 设置里用的是 ${host}，它和语音服务不是同一家，Key 不能通用 —— 这里要单独填一个。`,
  saved: "已保存",
  testing: "正在验证…",
  savedWith: "已保存 · ",
} as const;

export const DEFAULT_BASE = "https://api.siliconflow.cn/v1";
export const DEFAULT_MODEL = "FunAudioLLM/SenseVoiceSmall";
export const PRESETS = [
  { id: "siliconflow", name: "硅基流动", baseUrl: DEFAULT_BASE, model: DEFAULT_MODEL },
  { id: "openai", name: "OpenAI Whisper", baseUrl: "https://api.openai.com/v1", model: "whisper-1" },
  { id: "glm", name: "智谱", baseUrl: "https://open.bigmodel.cn/api/paas/v4", model: "glm-asr" },
  { id: "custom", name: "自定义", baseUrl: "", model: "" },
] as const;

const TICK_MS = 250;
/** The shell stops capturing at 120 s; stopping a second earlier keeps the whole recording. */
export const AUTO_STOP_S = 119;
const CLOSE_AFTER_SAVE_MS = 600;

export interface VoiceApi {
  voiceStatus(): Promise<VoiceStatus>;
  voiceStart(): Promise<unknown>;
  voiceStop(): Promise<string>;
  voiceCancel(): Promise<unknown>;
}

export interface VoiceButtonOptions {
  doc?: Document;
  getEditor(): { insert?: (text: string) => void } | null | undefined;
  bridge: VoiceApi;
  toast(text: string): void;
  onState?(state: VoiceState): void;
}

export interface VoiceButton {
  element: HTMLButtonElement;
  refresh(): Promise<boolean>;
  readonly state: VoiceState;
  start(): Promise<void>;
  stop(): Promise<void>;
  cancel(): void;
  destroy(): void;
}

export const elapsedText = (seconds: number) => `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;

export function createVoiceButton(options: VoiceButtonOptions): VoiceButton {
  const doc = options.doc ?? document;
  const { bridge } = options;
  const element = doc.createElement("button");
  element.type = "button";
  element.className = "voice-button";
  element.hidden = true;
  const span = (cls: string) => {
    const s = doc.createElement("span");
    s.className = cls;
    element.append(s);
    return s;
  };
  span("voice-glyph").innerHTML = icon("mic") ?? "";
  span("voice-dot");
  span("voice-spin");
  const time = span("voice-time");

  let state: VoiceState = "idle";
  let ready = false;
  let startedAt = 0;
  let tick: ReturnType<typeof setInterval> | undefined;
  // Each start gets a number; an Escape during the start retires it, and a
  // start that still succeeds afterwards is cancelled instead of recording.
  let attempt = 0;

  const setState = (next: VoiceState) => {
    state = next;
    element.dataset.state = next;
    element.title = TEXT.titles[next];
    element.setAttribute("aria-label", TEXT.titles[next]);
    time.textContent = next === "starting" ? TEXT.waiting : next === "working" ? TEXT.working : next === "recording" ? elapsedText(0) : "";
    if (next === "idle") element.hidden = !ready;
    options.onState?.(next);
  };
  const stopTick = () => {
    if (tick !== undefined) clearInterval(tick);
    tick = undefined;
  };
  const onTick = () => {
    const seconds = Math.floor((Date.now() - startedAt) / 1000);
    time.textContent = elapsedText(seconds);
    if (seconds >= AUTO_STOP_S) void stop();
  };

  async function start() {
    if (state !== "idle") return;
    const mine = ++attempt;
    setState("starting");
    try {
      await bridge.voiceStart();
    } catch (e) {
      if (mine === attempt) {
        setState("idle");
        options.toast(errorText(e));
      }
      return;
    }
    if (mine !== attempt) {
      // Cancelled while the microphone was opening: nobody asked for this recording.
      bridge.voiceCancel().catch(() => {});
      return;
    }
    startedAt = Date.now();
    setState("recording");
    tick = setInterval(onTick, TICK_MS);
    onTick();
  }

  async function stop() {
    if (state !== "recording") return;
    stopTick();
    setState("working");
    try {
      const text = await bridge.voiceStop();
      const editor = options.getEditor();
      if (editor?.insert) editor.insert(String(text));
      else options.toast(TEXT.noDocument);
    } catch (e) {
      options.toast(errorText(e));
    }
    setState("idle");
  }

  function cancel() {
    if (state !== "starting" && state !== "recording") return;
    attempt++;
    stopTick();
    setState("idle");
    bridge.voiceCancel().catch(() => {});
  }

  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || isComposing(e) || (state !== "starting" && state !== "recording")) return;
    e.preventDefault();
    e.stopPropagation();
    cancel();
  };
  doc.addEventListener("keydown", onKey, true);
  // The editor keeps the caret: a press on the button must not take the focus.
  element.addEventListener("mousedown", (e) => e.preventDefault());
  element.addEventListener("click", () => {
    if (state === "idle") void start();
    else if (state === "recording") void stop();
  });
  setState("idle");

  return {
    element,
    get state() {
      return state;
    },
    async refresh() {
      try {
        ready = (await bridge.voiceStatus())?.ready === true;
      } catch {
        ready = false;
      }
      element.dataset.ready = ready ? "yes" : "no";
      if (state === "idle") element.hidden = !ready;
      return ready;
    },
    start,
    stop,
    cancel,
    destroy() {
      stopTick();
      doc.removeEventListener("keydown", onKey, true);
      element.remove();
    },
  };
}

export interface VoiceService {
  status(): Promise<Partial<VoiceStatus>>;
  configure(changes: VoiceChanges): Promise<Partial<VoiceStatus>>;
  test?(): Promise<string>;
}

function field(doc: Document, label: string, control: HTMLElement): HTMLElement {
  const row = doc.createElement("label");
  row.className = "ai-row";
  const text = doc.createElement("span");
  text.textContent = label;
  row.append(text, control);
  return row;
}

export function openVoiceDialog(options: { doc?: Document; service: VoiceService; onClose?: () => void }): () => void {
  const doc = options.doc ?? document;
  const win = doc.defaultView ?? window;
  const { service } = options;
  const frame = openOverlay({ doc, kind: "voice-overlay", panelClass: "ai-panel", label: TEXT.dialog, onClose: options.onClose, bare: true });
  const { panel, close } = frame;

  const make = <K extends keyof HTMLElementTagNameMap>(tag: K, cls = "", text?: string) => {
    const el = doc.createElement(tag);
    if (cls) el.className = cls;
    if (text !== undefined) el.textContent = text;
    return el;
  };
  const provider = make("select", "voice-provider");
  for (const p of PRESETS) {
    const o = make("option", "", p.name);
    o.value = p.id;
    provider.append(o);
  }
  const base = make("input", "voice-base");
  base.spellcheck = false;
  base.placeholder = DEFAULT_BASE;
  const model = make("input", "voice-model");
  model.spellcheck = false;
  model.placeholder = DEFAULT_MODEL;
  const key = make("input", "voice-key");
  key.type = "password";
  key.spellcheck = false;
  key.autocomplete = "off";
  const keyLine = make("div", "voice-key-line");
  const note = make("span", "voice-key-note");
  const clear = make("button", "text-button voice-clear", TEXT.clear);
  clear.type = "button";
  keyLine.append(note, clear);
  const keyPlace = make("p", "ai-note voice-key-place");
  const hint = make("p", "voice-hint");
  hint.hidden = true;
  const footer = make("div", "ai-footer");
  const testButton = make("button", "text-button voice-test", TEXT.test);
  const result = make("span", "ai-result");
  const cancel = make("button", "text-button voice-cancel", TEXT.cancel);
  const save = make("button", "text-button primary voice-save", TEXT.save);
  for (const b of [testButton, cancel, save]) b.type = "button";
  footer.append(testButton, result, cancel, save);
  panel.append(
    make("h2", "", TEXT.dialog),
    make("p", "ai-lead", TEXT.lead),
    field(doc, TEXT.provider, provider),
    field(doc, TEXT.base, base),
    field(doc, TEXT.model, model),
    field(doc, TEXT.key, key),
    keyLine,
    keyPlace,
    hint,
    make("p", "ai-note", TEXT.privacy),
    footer,
  );

  let kept: Partial<VoiceStatus> = { hasKey: false, ready: false };
  let clearKey = false;
  const showResult = (text: string, state: "ok" | "error" | "") => {
    result.textContent = text;
    result.dataset.state = state;
  };
  const showKeyNote = () => {
    key.placeholder = kept.hasKey ? TEXT.savedKeyPlaceholder : "";
    note.textContent = kept.hasKey ? TEXT.savedKeyNote : TEXT.noKeyNote;
    clear.hidden = !kept.hasKey;
    showKeyPlace(keyPlace, kept.keyStore, kept.keyAside);
  };
  const apply = (status: Partial<VoiceStatus>) => {
    kept = { ...kept, ...status };
    const preset = PRESETS.find((p) => p.baseUrl && p.baseUrl === kept.baseUrl);
    provider.value = preset?.id ?? "custom";
    base.value = kept.baseUrl ?? "";
    model.value = kept.model ?? "";
    key.value = "";
    showKeyNote();
    if (kept.borrowed) {
      hint.textContent = TEXT.borrowed;
      hint.hidden = false;
    } else if (!kept.hasKey && kept.aiHost) {
      hint.textContent = TEXT.otherHost(kept.aiHost);
      hint.hidden = false;
    } else {
      hint.textContent = "";
      hint.hidden = true;
    }
  };

  provider.addEventListener("change", () => {
    const preset = PRESETS.find((p) => p.id === provider.value);
    if (!preset || preset.id === "custom") {
      base.focus();
      return;
    }
    base.value = preset.baseUrl;
    model.value = preset.model;
  });
  clear.addEventListener("click", () => {
    clearKey = true;
    key.value = "";
    clear.hidden = true;
    note.textContent = TEXT.clearNote;
    showResult("", "");
  });
  key.addEventListener("input", () => {
    if (!clearKey) return;
    clearKey = false;
    showKeyNote();
  });

  const saveAction = async () => {
    const typed = clearKey ? "" : key.value.trim();
    const changes: VoiceChanges = { baseUrl: base.value.trim(), model: model.value.trim() };
    if (clearKey || typed) changes.apiKey = typed;
    const reply = await service.configure(changes);
    clearKey = false;
    apply(reply ?? {});
  };

  save.addEventListener("click", async () => {
    save.disabled = true;
    try {
      await saveAction();
      showResult(TEXT.saved, "ok");
      setTimeout(close, CLOSE_AFTER_SAVE_MS);
    } catch (e) {
      showResult(errorText(e), "error");
    }
    save.disabled = false;
  });
  testButton.addEventListener("click", async () => {
    testButton.disabled = true;
    showResult(TEXT.testing, "");
    try {
      await saveAction();
      const reply = await service.test!();
      showResult(TEXT.savedWith + String(reply), "ok");
    } catch (e) {
      showResult(errorText(e), "error");
    }
    testButton.disabled = false;
  });
  cancel.addEventListener("click", close);
  testButton.hidden = !service.test;
  showKeyNote();
  win.requestAnimationFrame(() => base.focus());
  service.status().then(
    (s) => frame.isOpen() && apply(s ?? {}),
    (e) => frame.isOpen() && showResult(errorText(e), "error"),
  );
  return close;
}

/** The dictation part and the "voice-settings" command, bound to the window. */
export function voiceDictationPart(context: PageContext): VoiceButton {
  return createVoiceButton({ doc: context.doc, getEditor: () => context.state.editor, bridge: context.bridge, toast: (t) => context.toast(t) });
}

export function voiceSettingsCommand(context: PageContext): () => void {
  const { bridge } = context;
  return () =>
    void openVoiceDialog({
      doc: context.doc,
      service: { status: () => bridge.voiceStatus(), configure: (c) => bridge.voiceConfigure(c), test: () => bridge.voiceTest() },
      onClose: () => {
        void context.components.dictation?.refresh();
        context.state.editor?.focus();
      },
    });
}
