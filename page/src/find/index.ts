// The find bar: drives the mounted editor's search and replace. A search
// answer that arrives late (the reader searches in a worker, a long document
// is read in slices), or a count handed ahead of it, is shown only if the bar
// is still open and no newer search began. Typing never waits for a search: each key shows in the field
// at once and restarts the search a moment later, cancelling the one running.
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

/** How long after a key in the query field its search starts: a burst of keys runs one search, after the last. */
export const TYPING_PAUSE_MS = 50;

/** Longest selection (in characters) that becomes the query. */
export const SELECTION_QUERY_LIMIT = 100;

export interface FindResultLike {
  count: number;
  index: number;
}

export interface FindableEditor {
  kind: string;
  find?: {
    set(query: string, cancelled?: () => boolean, counted?: (result: FindResultLike) => void): FindResultLike | Promise<FindResultLike>;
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
  let typed: number | undefined;
  // The answer still to come of the latest search, if it answers late.
  let coming: Promise<void> | null = null;
  const isOpen = () => !bar.hidden;
  const replaceAllowed = () => {
    const editor = options.getEditor();
    return editor !== null && editor.kind !== "reader";
  };
  const showCount = (result: FindResultLike | null | undefined) => {
    count.textContent = countText(result, query.value);
  };
  const stopTyped = () => {
    if (typed === undefined) return;
    win.clearTimeout(typed);
    typed = undefined;
  };

  function search() {
    stopTyped();
    requests += 1;
    const request = requests;
    const find = options.getEditor()?.find;
    coming = null;
    if (!find) {
      showCount(null);
      return;
    }
    const current = () => isOpen() && request === requests;
    let counted = false;
    const answer = find.set(
      query.value,
      () => !current(),
      (result) => {
        if (!current()) return;
        counted = true;
        showCount(result);
      },
    );
    if (answer instanceof Promise) {
      if (!counted) count.textContent = "";
      const shown = answer.then(
        (result) => {
          if (current()) showCount(result);
        },
        () => {
          // A failed search shows nothing.
        },
      );
      coming = shown;
      void shown.then(() => {
        if (coming === shown) coming = null;
      });
    } else {
      showCount(answer);
    }
  }

  /** A key in the query field: the search before it is cancelled and a new one starts once typing pauses. */
  function searchSoon() {
    stopTyped();
    requests += 1;
    typed = win.setTimeout(search, TYPING_PAUSE_MS);
  }

  /** Runs `then` on the answer of the latest query: a search still waiting for a pause in typing starts now. */
  function afterSearch(then: () => void) {
    if (typed !== undefined) search();
    const wait = coming;
    if (!wait) {
      then();
      return;
    }
    const request = requests;
    void wait.then(() => {
      if (isOpen() && request === requests) then();
    });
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
    // Escape right after the last key closes on the query as typed: its match
    // is the one selected, where the answer is at hand (a long document's
    // search that answers later is dropped with the bar).
    if (typed !== undefined) search();
    stopTyped();
    bar.hidden = true;
    requests += 1;
    options.getEditor()?.find?.finish();
  }

  function go(step: number) {
    if (!isOpen()) {
      show(false);
      return;
    }
    afterSearch(() => {
      const find = options.getEditor()?.find;
      if (find) showCount(find.go(step));
    });
  }

  function replaceCurrent() {
    if (!replaceAllowed()) return;
    afterSearch(() => {
      const find = options.getEditor()?.find;
      if (find?.replace) showCount(find.replace(replacement.value));
    });
  }

  query.addEventListener("input", searchSoon);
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
    if (!replaceAllowed()) return;
    afterSearch(() => {
      const find = options.getEditor()?.find;
      if (find?.replaceAll) showCount(find.replaceAll(replacement.value));
    });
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
