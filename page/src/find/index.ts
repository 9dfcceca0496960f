// The find bar: drives the mounted editor's search and replace. A search
// answer that arrives late (the reader searches in a worker) is shown only if
// the bar is still open and no newer search began.
import { isComposing } from "../keys";

export const TEXT = {
  noResults: "无结果",
  replace: "替换",
  replaceAll: "全部替换",
  query: "查找",
  replacement: "替换为",
  previous: "上一个",
  next: "下一个",
  close: "关闭",
} as const;

/** Longest selection (in characters) that becomes the query. */
export const SELECTION_QUERY_LIMIT = 100;

export interface FindResultLike {
  count: number;
  index: number;
}

export interface FindableEditor {
  kind: string;
  find?: {
    set(query: string): FindResultLike | Promise<FindResultLike>;
    go(step: number): FindResultLike;
    replace?(text: string): FindResultLike;
    replaceAll?(text: string): FindResultLike;
    finish(): void;
  };
}

export interface FindBarOptions {
  element: HTMLElement;
  getEditor(): FindableEditor | null;
  icon?: (name: string) => string | undefined;
}

export interface FindBar {
  readonly open: boolean;
  show(withReplace?: boolean): void;
  close(): void;
  go(step: number): void;
  refresh(): void;
}

export function countText(result: FindResultLike | null | undefined, query: string): string {
  if (!result || query === "") return "";
  if (result.count > 0) return `${result.index + 1}/${result.count}`;
  return TEXT.noResults;
}

/** A selection becomes the query when it is one short line. */
export function selectionQuery(text: string): string | null {
  if (text === "" || /[\r\n]/.test(text) || text.length >= SELECTION_QUERY_LIMIT) return null;
  return text;
}

export function createFindBar(options: FindBarOptions): FindBar {
  const bar = options.element;
  const doc = bar.ownerDocument;
  const win = doc.defaultView ?? window;
  const make = <K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text = "") => {
    const el = doc.createElement(tag);
    el.className = className;
    if (text) el.textContent = text;
    return el;
  };
  const iconButton = (className: string, icon: string, title: string) => {
    const b = make("button", `icon-button ${className}`);
    b.type = "button";
    b.title = title;
    b.setAttribute("aria-label", title);
    const svg = options.icon?.(icon);
    if (svg) b.innerHTML = svg;
    return b;
  };

  const query = make("input", "find-query");
  query.type = "text";
  query.spellcheck = false;
  query.placeholder = TEXT.query;
  query.setAttribute("aria-label", TEXT.query);
  const count = make("span", "find-count");
  const previous = iconButton("previous", "up", TEXT.previous);
  const next = iconButton("next", "down", TEXT.next);
  const toggle = iconButton("toggle-replace", "replace", TEXT.replace);
  const close = iconButton("close", "close", TEXT.close);
  const findRow = make("div", "find-row");
  findRow.append(query, count, previous, next, toggle, close);

  const replacement = make("input", "find-replacement");
  replacement.type = "text";
  replacement.spellcheck = false;
  replacement.placeholder = TEXT.replacement;
  replacement.setAttribute("aria-label", TEXT.replacement);
  const replaceOne = make("button", "text-button replace-one", TEXT.replace);
  replaceOne.type = "button";
  const replaceAll = make("button", "text-button replace-all", TEXT.replaceAll);
  replaceAll.type = "button";
  const replaceRow = make("div", "replace-row");
  replaceRow.append(replacement, replaceOne, replaceAll);
  bar.replaceChildren(findRow, replaceRow);

  let requests = 0;
  const isOpen = () => !bar.hidden;
  const replaceAllowed = () => {
    const editor = options.getEditor();
    return editor !== null && editor.kind !== "reader";
  };
  const showCount = (result: FindResultLike | null | undefined) => {
    count.textContent = countText(result, query.value);
  };

  function search() {
    requests += 1;
    const request = requests;
    const find = options.getEditor()?.find;
    if (!find) {
      showCount(null);
      return;
    }
    const answer = find.set(query.value);
    if (answer instanceof Promise) {
      count.textContent = "";
      answer.then(
        (result) => {
          if (isOpen() && request === requests) showCount(result);
        },
        () => {
          // A failed search shows nothing.
        },
      );
    } else {
      showCount(answer);
    }
  }

  function show(withReplace = false) {
    bar.hidden = false;
    bar.classList.toggle("with-replace", withReplace && replaceAllowed());
    const selected = selectionQuery(win.getSelection?.()?.toString() ?? "");
    if (selected !== null) query.value = selected;
    query.focus();
    query.select();
    search();
  }

  function hide() {
    if (!isOpen()) return;
    bar.hidden = true;
    requests += 1;
    options.getEditor()?.find?.finish();
  }

  function go(step: number) {
    if (!isOpen()) {
      show(false);
      return;
    }
    const find = options.getEditor()?.find;
    if (find) showCount(find.go(step));
  }

  function replaceCurrent() {
    const find = options.getEditor()?.find;
    if (!replaceAllowed() || !find?.replace) return;
    showCount(find.replace(replacement.value));
  }

  query.addEventListener("input", search);
  query.addEventListener("keydown", (e) => {
    if (isComposing(e)) return;
    if (e.key === "Enter") {
      e.preventDefault();
      go(e.shiftKey ? -1 : 1);
    } else if (e.key === "Escape") {
      e.preventDefault();
      hide();
    }
  });
  replacement.addEventListener("keydown", (e) => {
    if (isComposing(e)) return;
    if (e.key === "Enter") {
      e.preventDefault();
      replaceCurrent();
    } else if (e.key === "Escape") {
      e.preventDefault();
      hide();
    }
  });
  previous.addEventListener("click", () => go(-1));
  next.addEventListener("click", () => go(1));
  close.addEventListener("click", hide);
  toggle.addEventListener("click", () => {
    if (!replaceAllowed()) return;
    const on = bar.classList.toggle("with-replace");
    if (on) replacement.focus();
  });
  replaceOne.addEventListener("click", replaceCurrent);
  replaceAll.addEventListener("click", () => {
    const find = options.getEditor()?.find;
    if (!replaceAllowed() || !find?.replaceAll) return;
    showCount(find.replaceAll(replacement.value));
  });

  return {
    get open() {
      return isOpen();
    },
    show,
    close: hide,
    go,
    refresh() {
      if (!replaceAllowed()) bar.classList.remove("with-replace");
      if (isOpen()) search();
    },
  };
}
