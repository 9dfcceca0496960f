// The one line the AI and voice settings show under the key field: where the
// shell keeps a key (the page never sees the key itself).
import type { KeyStore } from "./bridge";

export const KEY_PLACE_TEXT: Record<KeyStore, string> = {
  keyring: "密钥保存在系统钥匙串中",
  file: "系统钥匙串不可用，密钥保存在本机设置文件中（仅本用户可读）",
};

/** Shows the line for `place`; hides it while the shell has not said. */
export function showKeyPlace(line: HTMLElement, place: KeyStore | undefined) {
  const text = place ? KEY_PLACE_TEXT[place] : undefined;
  line.textContent = text ?? "";
  line.hidden = !text;
}
