// A small modal text prompt (rename, captions, links). The answer is the
// input's text as typed, untrimmed, or null when the user backs out.

import { isComposing } from "./keys";

export interface PromptOptions {
  title: string;
  value?: string;
  okLabel?: string;
  /** End of the initial selection, which always starts at 0; default: the whole value. */
  selectEnd?: number;
}

export const PROMPT_CANCEL = "取消";
export const PROMPT_OK = "确定";

export function promptText(options: PromptOptions): Promise<string | null> {
  const doc = document;
  const win = doc.defaultView ?? window;
  const value = options.value ?? "";

  const overlay = doc.createElement("div");
  overlay.className = "overlay";
  const box = doc.createElement("div");
  box.className = "prompt";
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-modal", "true");
  const title = doc.createElement("div");
  title.className = "prompt-title";
  title.textContent = options.title;
  box.setAttribute("aria-label", options.title);
  const input = doc.createElement("input");
  input.type = "text";
  input.spellcheck = false;
  input.value = value;
  const buttons = doc.createElement("div");
  buttons.className = "prompt-buttons";
  const cancel = doc.createElement("button");
  cancel.type = "button";
  cancel.className = "text-button cancel";
  cancel.textContent = PROMPT_CANCEL;
  const ok = doc.createElement("button");
  ok.type = "button";
  ok.className = "text-button primary ok";
  ok.textContent = options.okLabel ?? PROMPT_OK;
  buttons.append(cancel, ok);
  box.append(title, input, buttons);
  overlay.append(box);

  return new Promise((resolve) => {
    let done = false;
    const finish = (answer: string | null) => {
      if (done) return;
      done = true;
      win.removeEventListener("keydown", onKey, true);
      overlay.remove();
      resolve(answer);
    };

    // Escape is taken before anything else sees it, so it never also closes
    // the find bar or leaves focus mode behind the prompt.
    function onKey(e: KeyboardEvent) {
      if (isComposing(e)) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        finish(null);
      } else if (e.key === "Enter" && e.target === input) {
        e.preventDefault();
        e.stopPropagation();
        finish(input.value);
      }
    }

    win.addEventListener("keydown", onKey, true);
    ok.addEventListener("click", () => finish(input.value));
    cancel.addEventListener("click", () => finish(null));
    overlay.addEventListener("mousedown", (e) => {
      if (e.target === overlay) finish(null);
    });

    doc.body.append(overlay);
    input.focus();
    const end = Math.max(0, Math.min(options.selectEnd ?? value.length, value.length));
    input.setSelectionRange(0, end);
  });
}
