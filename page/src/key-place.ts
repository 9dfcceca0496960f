// The one line the AI and voice settings show under the key field: where the
// shell keeps a key (the page never sees the key itself).
import type { KeyStore } from "./bridge";

export const KEY_PLACE_TEXT: Record<KeyStore, string> = {
  keyring: "密钥保存在系统钥匙串中",
  file: "系统钥匙串不可用，密钥保存在本机设置文件中（仅本用户可读）",
  locked: "系统钥匙串已锁定，读不到其中保存的密钥（解锁后重新启动本程序即可）",
  unreachable: "系统钥匙串没有响应，暂时读不到其中保存的密钥",
};

/** A settings file the shell could not read was set aside, as `file`, with this key still in it. */
export const keyAsideText = (file: string) => `无法读取而被移到一旁的设置文件 ${file} 里仍以明文存着密钥，请查看后删除`;

/** Shows the line for `place` (and a set-aside file still holding the key); hides it while the shell has not said. */
export function showKeyPlace(line: HTMLElement, place: KeyStore | undefined, aside?: string) {
  const text = [place && KEY_PLACE_TEXT[place], aside && keyAsideText(aside)].filter(Boolean).join("。");
  line.textContent = text;
  line.hidden = !text;
}
