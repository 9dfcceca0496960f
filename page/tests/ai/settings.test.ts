// The AI settings dialog against a fake shell: presets, the model pickers,
// the key flow (the key itself never comes back), stale fetches, save and test.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setAiEnv } from "../../src/ai/env";
import { openAiSettings, presetFor, TEXT } from "../../src/ai/settings";
import type { AiStatus } from "../../src/bridge";
import { fakeAi, until } from "./fake";

let ai: ReturnType<typeof fakeAi>;
beforeEach(() => {
  ai = fakeAi({ baseUrl: "https://api.deepseek.com/v1/", model: "deepseek-chat", hasKey: true });
});
afterEach(() => {
  setAiEnv(null);
  document.body.replaceChildren();
});

const q = <T extends Element = HTMLElement>(s: string) => document.querySelector(s) as T;
const click = (s: string) => q<HTMLButtonElement>(s).click();
const change = (s: string, value: string) => {
  const el = q<HTMLSelectElement | HTMLInputElement>(s);
  el.value = value;
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input"));
};

describe("preset_for", () => {
  it.each([
    ["https://api.deepseek.com/v1/", "deepseek"],
    ["  https://api.openai.com/v1  ", "openai"],
    ["http://localhost:11434/v1", "ollama"],
    ["http://127.0.0.1:9999/v1", null],
    ["", null],
  ])("%s", (url, id) => {
    expect(presetFor(url)?.id ?? null).toBe(id);
  });
});

describe("the dialog", () => {
  it("opens on the saved service with a quiet model fetch, and builds the pickers", async () => {
    await ai.store.refresh();
    ai.bridge.aiModels.mockResolvedValue(["deepseek-chat", "deepseek-v9"]);
    openAiSettings({ store: ai.store });
    expect(q(".ai-panel").getAttribute("aria-label")).toBe("AI 写作助手");
    expect(q<HTMLSelectElement>(".ai-preset").value).toBe("deepseek");
    expect(ai.bridge.aiModels).toHaveBeenCalledWith({ baseUrl: "https://api.deepseek.com/v1/" });
    await until(() => q<HTMLSelectElement>(".ai-model-pick").options.length === 4, "the fetched list");
    expect([...q<HTMLSelectElement>(".ai-model-pick").options].map((o) => o.value)).toEqual(["deepseek-chat", "deepseek-v9", "deepseek-reasoner", "__custom__"]);
    expect(q<HTMLSelectElement>(".ai-fast-pick").value).toBe("");
    expect(q(".ai-result").textContent).toBe("");
    expect(q(".ai-key-note").textContent).toBe("已经保存了一个 Key。留空则沿用，输入新的会覆盖。");
    expect(q<HTMLInputElement>(".ai-key").placeholder).toBe("已保存，留空不修改");
    expect(document.activeElement).toBe(q(".ai-base"));
  });

  it("speaks of the built-in relay only where the text goes through one", async () => {
    const rows: [Partial<AiStatus>, boolean][] = [
      [{ mode: "direct", direct: true, builtin: false, gateway: false }, false],
      [{ mode: "none", direct: false, hasKey: false, builtin: false, gateway: false }, false],
      [{ mode: "builtin", direct: false, hasKey: false, builtin: true }, true],
      [{ mode: "gateway", direct: false, hasKey: false, gateway: true }, true],
    ];
    for (const [status, relayed] of rows) {
      ai = fakeAi(status);
      await ai.store.refresh();
      openAiSettings({ store: ai.store });
      const note = q(".ai-privacy").textContent ?? "";
      expect(note).toContain("自有 Key 只保存在这台电脑上");
      expect(note, JSON.stringify(status)).toBe(relayed ? TEXT.privacy : TEXT.privacyDirect);
      if (!relayed) expect(q(".ai-panel").textContent).not.toMatch(/内置|免密|限额|双通道/);
      document.querySelector(".ai-overlay")?.remove();
    }
  });

  it("a saved model outside the lists shows the manual field; a stale fetch is ignored", async () => {
    ai = fakeAi({ baseUrl: "http://127.0.0.1:1/v1", model: "my-own", hasKey: false });
    await ai.store.refresh();
    const answers: ((list: string[]) => void)[] = [];
    ai.bridge.aiModels.mockImplementation(() => new Promise((r) => answers.push(r)));
    openAiSettings({ store: ai.store });
    expect(q<HTMLSelectElement>(".ai-preset").value).toBe("custom");
    expect(q<HTMLInputElement>(".ai-model").hidden).toBe(false);
    expect(q<HTMLInputElement>(".ai-model").value).toBe("my-own");
    expect(document.activeElement).toBe(q(".ai-key"));
    change(".ai-preset", "openai");
    expect(q<HTMLInputElement>(".ai-base").value).toBe("https://api.openai.com/v1");
    expect(ai.bridge.aiModels).toHaveBeenLastCalledWith({ baseUrl: "https://api.openai.com/v1" });
    answers[1]!(["new-a", "new-b"]);
    await new Promise((r) => setTimeout(r, 10));
    answers[0]!(["old"]);
    await new Promise((r) => setTimeout(r, 10));
    click(".ai-refresh");
    answers[2]!(["new-a", "new-b"]);
    await until(() => q(".ai-result").textContent !== "", "the loud answer");
    expect(q(".ai-result").textContent).toBe("已拉取 2 个可选模型");
    expect([...q<HTMLSelectElement>(".ai-model-pick").options].map((o) => o.value)).toEqual(["new-a", "new-b", "gpt-4o-mini", "gpt-4o", "__custom__"]);
  });

  it("says in one line where the key is kept, as the status and then the save's answer say", async () => {
    const line = () => q(".ai-key-place");
    for (const [keyStore, keyAside, text] of [
      ["keyring", undefined, "密钥保存在系统钥匙串中"],
      ["file", undefined, "系统钥匙串不可用，密钥保存在本机设置文件中（仅本用户可读）"],
      ["locked", undefined, "系统钥匙串已锁定，读不到其中保存的密钥（解锁后重新启动本程序即可）"],
      ["unreachable", undefined, "系统钥匙串没有响应，暂时读不到其中保存的密钥"],
      ["keyring", "state.json.rejected-2", "密钥保存在系统钥匙串中。无法读取而被移到一旁的设置文件 state.json.rejected-2 里仍以明文存着密钥，请查看后删除"],
    ] as const) {
      ai = fakeAi({ hasKey: true, keyStore, keyAside });
      await ai.store.refresh();
      openAiSettings({ store: ai.store });
      expect(line().hidden).toBe(false);
      expect(line().textContent).toBe(text);
      document.body.replaceChildren();
    }

    // The keyring refused the new key: the shell kept it in the file.
    ai = fakeAi({ hasKey: true, keyStore: "keyring" });
    await ai.store.refresh();
    ai.bridge.aiConfigure.mockImplementation(async () => ({ ...(await ai.bridge.aiStatus()), keyStore: "file" }));
    openAiSettings({ store: ai.store });
    change(".ai-key", "sk-typed");
    click(".ai-save");
    await until(() => line().textContent === "系统钥匙串不可用，密钥保存在本机设置文件中（仅本用户可读）", "the line after saving");
  });

  it("sends the key only when typed or cleared, and tests the saved settings", async () => {
    await ai.store.refresh();
    openAiSettings({ store: ai.store });
    click(".ai-test");
    await until(() => q(".ai-result").textContent === "已保存 · ok", "the test answer");
    expect(ai.bridge.aiConfigure.mock.calls[0]![0]).not.toHaveProperty("apiKey");
    expect(ai.bridge.aiConfigure.mock.calls[0]![0]).toMatchObject({ enabled: true, baseUrl: "https://api.deepseek.com/v1/", model: "deepseek-chat", fastModel: "", completion: false, custom: [] });

    click(".ai-key-clear");
    expect(q(".ai-key-note").textContent).toBe("保存后就不再使用 AI：Key 会被删掉，续写和改写入口随之消失。输入新的 Key 可撤销。");
    change(".ai-key", " sk-new ");
    expect(q(".ai-key-note").textContent).toBe("已经保存了一个 Key。留空则沿用，输入新的会覆盖。");
    click(".ai-save");
    await until(() => ai.bridge.aiConfigure.mock.calls.length === 2, "the save");
    expect(ai.bridge.aiConfigure.mock.calls[1]![0]).toMatchObject({ apiKey: "sk-new" });
    await until(() => document.querySelector(".ai-overlay") === null, "the dialog to close");
  });

  it("shows a refused save as an error and keeps the dialog open", async () => {
    await ai.store.refresh();
    ai.bridge.aiConfigure.mockRejectedValue("服务地址只支持 https，或本机/局域网 IP 的 http（例如 http://127.0.0.1:11434/v1），这次的设置没有保存");
    openAiSettings({ store: ai.store });
    click(".ai-save");
    await until(() => q(".ai-result").dataset.state === "error", "the error");
    expect(q(".ai-result").textContent).toMatch(/^服务地址只支持 https/);
    await new Promise((r) => setTimeout(r, 700));
    expect(document.querySelector(".ai-overlay")).not.toBeNull();
  });

  it("custom rows: at most three, deleting one brings the add button back", async () => {
    await ai.store.refresh();
    openAiSettings({ store: ai.store });
    for (let i = 0; i < 3; i++) click(".ai-custom-add");
    expect(document.querySelectorAll(".ai-custom-row")).toHaveLength(3);
    expect(q<HTMLButtonElement>(".ai-custom-add").hidden).toBe(true);
    expect([...document.querySelectorAll<HTMLInputElement>(".ai-custom-name")].map((i) => i.placeholder)).toEqual(["公文", "更直接", "术语统一"]);
    click(".ai-custom-remove");
    expect(q<HTMLButtonElement>(".ai-custom-add").hidden).toBe(false);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(document.querySelector(".ai-overlay")).toBeNull();
    expect(ai.bridge.aiConfigure).not.toHaveBeenCalled();
  });
});
