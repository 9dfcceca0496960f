import { afterEach, describe, expect, it, vi } from "vitest";
import type { VoiceStatus } from "../../src/bridge";
import { createVoiceButton, elapsedText, openVoiceDialog, type VoiceApi } from "../../src/voice";
import { deferred } from "../documents/harness";

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};
const escape = () => {
  const e = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
  document.body.dispatchEvent(e);
  return e;
};

afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

function button(overrides: Partial<VoiceApi> = {}, editor: { insert?: (t: string) => void } | null = { insert: vi.fn() }) {
  const bridge = {
    voiceStatus: vi.fn(async () => ({ ready: true }) as VoiceStatus),
    voiceStart: vi.fn(async () => null),
    voiceStop: vi.fn(async () => "你好"),
    voiceCancel: vi.fn(async () => null),
    ...overrides,
  };
  const toast = vi.fn();
  const b = createVoiceButton({ getEditor: () => editor, bridge, toast });
  document.body.append(b.element);
  return { b, bridge, toast, editor };
}

describe("dictation button", () => {
  it("shows only when ready, records with a ticking time, and inserts the transcript", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "Date"] });
    const { b, bridge, editor } = button({ voiceStatus: vi.fn().mockResolvedValueOnce({ ready: false }).mockResolvedValue({ ready: true }) });
    expect(await b.refresh()).toBe(false);
    expect(b.element.hidden).toBe(true);
    expect(b.element.dataset.ready).toBe("no");
    expect(await b.refresh()).toBe(true);
    expect(b.element.hidden).toBe(false);
    expect(b.element.title).toBe("语音输入：点一下开始，说完再点一下");

    b.element.click();
    expect(b.state).toBe("starting");
    expect(b.element.querySelector(".voice-time")!.textContent).toBe("等待");
    await flush();
    expect(b.state).toBe("recording");
    expect(b.element.title).toBe("正在录音，点一下结束");
    vi.advanceTimersByTime(7_100);
    expect(b.element.querySelector(".voice-time")!.textContent).toBe("0:07");
    b.element.click();
    expect(b.state).toBe("working");
    expect(b.element.querySelector(".voice-time")!.textContent).toBe("识别中");
    b.element.click(); // ignored while working
    await flush();
    expect(bridge.voiceStop).toHaveBeenCalledTimes(1);
    expect(editor!.insert).toHaveBeenCalledWith("你好");
    expect(b.state).toBe("idle");
  });

  it("stops by itself at 1:59", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const { b, bridge } = button();
    await b.refresh();
    await b.start();
    vi.advanceTimersByTime(118_900);
    expect(b.element.querySelector(".voice-time")!.textContent).toBe("1:58");
    expect(bridge.voiceStop).not.toHaveBeenCalled();
    vi.advanceTimersByTime(250);
    expect(bridge.voiceStop).toHaveBeenCalledTimes(1);
    await flush();
    expect(b.state).toBe("idle");
  });

  it("every refusal is a toast and the button goes back to idle", async () => {
    const start = button({ voiceStart: vi.fn(async () => Promise.reject("已经在录音了")) });
    await start.b.start();
    expect(start.toast).toHaveBeenCalledWith("已经在录音了");
    expect(start.b.state).toBe("idle");

    const stop = button({ voiceStop: vi.fn(async () => Promise.reject(new Error("录音太短了"))) });
    await stop.b.start();
    await stop.b.stop();
    expect(stop.toast).toHaveBeenCalledWith("录音太短了");
    expect(stop.b.state).toBe("idle");

    for (const editor of [null, {}]) {
      const none = button({}, editor);
      await none.b.start();
      await none.b.stop();
      expect(none.toast).toHaveBeenCalledWith("没有打开的文档，转写结果没有落字");
    }
  });

  it("Escape cancels a recording and a start still pending; a late start is cancelled too; Escape while working does nothing", async () => {
    const pending = deferred<null>();
    const { b, bridge } = button({ voiceStart: vi.fn(() => pending.promise) });
    await b.refresh();
    b.element.click();
    expect(b.state).toBe("starting");
    const e = escape();
    expect(e.defaultPrevented).toBe(true);
    expect(b.state).toBe("idle");
    expect(bridge.voiceCancel).toHaveBeenCalledTimes(1);
    pending.resolve(null);
    await flush();
    expect(b.state).toBe("idle");
    expect(bridge.voiceCancel).toHaveBeenCalledTimes(2);

    vi.mocked(bridge.voiceStart).mockResolvedValue(null);
    await b.start();
    expect(b.state).toBe("recording");
    escape();
    expect(b.state).toBe("idle");
    expect(bridge.voiceCancel).toHaveBeenCalledTimes(3);

    const stopping = deferred<string>();
    vi.mocked(bridge.voiceStop).mockReturnValue(stopping.promise);
    await b.start();
    void b.stop();
    expect(escape().defaultPrevented).toBe(false);
    expect(b.state).toBe("working");
    stopping.resolve("还在");
    await flush();
    expect(b.state).toBe("idle");
  });

  it("formats the elapsed time", () => {
    expect([0, 7, 59, 60, 119].map(elapsedText)).toEqual(["0:00", "0:07", "0:59", "1:00", "1:59"]);
  });
});

describe("voice dialog", () => {
  const status = (s: Partial<VoiceStatus>): VoiceStatus => ({
    baseUrl: "https://api.openai.com/v1", model: "whisper-1", hasKey: true, ready: true, borrowed: false, aiHost: "", sameService: false, defaultBase: "", defaultModel: "", keyStore: "keyring", ...s,
  });
  const q = <T extends HTMLElement>(sel: string) => document.querySelector<T>(sel)!;

  function dialog(initial: VoiceStatus, service: Partial<Parameters<typeof openVoiceDialog>[0]["service"]> = {}) {
    const configure = vi.fn(async (c: { baseUrl?: string; model?: string; apiKey?: string }) => status({ baseUrl: c.baseUrl, model: c.model, hasKey: c.apiKey !== "" }));
    const onClose = vi.fn();
    const s = { status: vi.fn(async () => initial), configure, test: vi.fn(async () => "识别正常"), ...service };
    openVoiceDialog({ service: s, onClose });
    return { s, configure, onClose };
  }

  it("applies the status: preset, fields, the saved-key note and the hints", async () => {
    dialog(status({}));
    await flush();
    expect(q<HTMLSelectElement>(".voice-provider").value).toBe("openai");
    expect(q<HTMLInputElement>(".voice-model").value).toBe("whisper-1");
    expect(q<HTMLInputElement>(".voice-key").placeholder).toBe("已保存，留空不修改");
    expect(q(".voice-key-note").textContent).toBe("已经保存了一个 Key。留空则沿用，输入新的会覆盖。");
    expect(q(".voice-clear").hidden).toBe(false);
    expect(q(".voice-hint").hidden).toBe(true);

    dialog(status({ baseUrl: "http://10.0.0.5:8000/v1", hasKey: false, aiHost: "api.deepseek.com" }));
    await flush();
    expect(document.querySelectorAll(".voice-overlay").length).toBe(1);
    expect(q<HTMLSelectElement>(".voice-provider").value).toBe("custom");
    expect(q(".voice-key-note").textContent).toBe("还没有设置 Key。");
    expect(q(".voice-clear").hidden).toBe(true);
    expect(q(".voice-hint").textContent).toBe("AI 设置里用的是 api.deepseek.com，它和语音服务不是同一家，Key 不能通用 —— 这里要单独填一个。");

    dialog(status({ borrowed: true, hasKey: true }));
    await flush();
    expect(q(".voice-hint").textContent).toContain("正在借用 AI 设置里的 Key");
  });

  it("says in one line where the key is kept, as the status and then the save's answer say", async () => {
    const line = () => q(".voice-key-place");
    dialog(status({ keyStore: "keyring" }), { configure: vi.fn(async () => status({ keyStore: "file" })) });
    await flush();
    expect(line().hidden).toBe(false);
    expect(line().textContent).toBe("密钥保存在系统钥匙串中");
    q<HTMLInputElement>(".voice-key").value = "sk-typed";
    q<HTMLButtonElement>(".voice-save").click();
    await flush();
    expect(line().textContent).toBe("系统钥匙串不可用，密钥保存在本机设置文件中（仅本用户可读）");
  });

  it("save keeps, replaces or removes the key; presets fill the fields", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    const { configure, onClose } = dialog(status({}));
    await flush();
    q<HTMLSelectElement>(".voice-provider").value = "siliconflow";
    q(".voice-provider").dispatchEvent(new Event("change"));
    expect(q<HTMLInputElement>(".voice-base").value).toBe("https://api.siliconflow.cn/v1");
    q<HTMLButtonElement>(".voice-save").click();
    await flush();
    expect(configure).toHaveBeenLastCalledWith({ baseUrl: "https://api.siliconflow.cn/v1", model: "FunAudioLLM/SenseVoiceSmall" });
    expect(q(".ai-result").textContent).toBe("已保存");
    expect(q(".ai-result").dataset.state).toBe("ok");
    vi.advanceTimersByTime(600);
    expect(onClose).toHaveBeenCalledTimes(1);

    const second = dialog(status({}));
    await flush();
    q<HTMLButtonElement>(".voice-clear").click();
    expect(q(".voice-key-note").textContent).toBe("保存后会删掉这个 Key，语音按钮随之消失。输入新的 Key 可撤销。");
    const key = q<HTMLInputElement>(".voice-key");
    key.value = "k";
    key.dispatchEvent(new Event("input"));
    expect(q(".voice-key-note").textContent).toBe("已经保存了一个 Key。留空则沿用，输入新的会覆盖。");
    q<HTMLButtonElement>(".voice-clear").click();
    q<HTMLButtonElement>(".voice-save").click();
    await flush();
    expect(second.configure).toHaveBeenLastCalledWith({ baseUrl: "https://api.openai.com/v1", model: "whisper-1", apiKey: "" });
    expect(q(".voice-key-note").textContent).toBe("还没有设置 Key。");

    key.value = "  sk-new ";
    q<HTMLButtonElement>(".voice-test").click();
    await flush();
    expect(second.configure).toHaveBeenLastCalledWith({ baseUrl: "https://api.openai.com/v1", model: "whisper-1", apiKey: "sk-new" });
    expect(q(".ai-result").textContent).toBe("已保存 · 识别正常");
  });

  it("failures show in the result line; Escape closes it before anything behind sees the key", async () => {
    dialog(status({}), { status: vi.fn(async () => Promise.reject("读不到设置")), configure: vi.fn(async () => Promise.reject("服务地址只支持 https")) });
    await flush();
    expect(q(".ai-result").textContent).toBe("读不到设置");
    q<HTMLButtonElement>(".voice-save").click();
    await flush();
    expect(q(".ai-result").textContent).toBe("服务地址只支持 https");
    expect(q(".ai-result").dataset.state).toBe("error");
    expect(q<HTMLButtonElement>(".voice-save").disabled).toBe(false);
    const behind = vi.fn();
    document.addEventListener("keydown", behind);
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    expect(document.querySelector(".voice-overlay")).toBeNull();
    document.removeEventListener("keydown", behind);
    expect(behind).not.toHaveBeenCalled();
  });
});
