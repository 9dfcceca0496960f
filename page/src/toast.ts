// One toast at a time: a new text replaces the one showing and restarts its
// timer, so a burst of messages never stacks up or hides early.

export const TOAST_MS = 2400;

let timer: ReturnType<typeof setTimeout> | undefined;

export function showToast(text: string, duration: number = TOAST_MS): void {
  const el = document.getElementById("toast");
  if (!el) return;
  el.textContent = text;
  el.classList.add("show");
  if (timer !== undefined) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = undefined;
    el.classList.remove("show");
  }, duration);
}

export function hideToast(): void {
  if (timer !== undefined) clearTimeout(timer);
  timer = undefined;
  document.getElementById("toast")?.classList.remove("show");
}
