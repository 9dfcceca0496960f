// "从链接打开…": asks for a link, has the shell download it, asks before the
// shell may reach this machine or the local network, then opens the folder
// and the document it stored and says what was downloaded.
import type { ImportResult } from "../bridge";
import type { Documents } from "../documents/context";
import { errorText } from "../errors";
import type { PageContext } from "../parts";
import { promptText } from "../prompt";
import { TOAST_MS } from "../toast";

export const TEXT = {
  prompt: "粘贴链接：GitHub 上的书、一个 Markdown 文件，或 X 上的帖子",
  promptOk: "下载并打开",
  consentTitle: "允许这一次访问本机或局域网",
  consentOk: "允许这一次",
  cancelled: "已取消",
  failedTitle: "没有下载成功",
  failedOk: "知道了",
} as const;

export const consentMessage = (host: string) => `「${host}」不在公网上。只在这一次下载里允许它，跳到别的内网地址还会再问。`;

const MAX_HOSTS = 3;
const MARKER = "NEED_PRIVATE\t";
export const SKIPPED_PICTURES_TOAST_MS = 8000;

export function importToastText(r: ImportResult): string {
  if (r.kind === "tweet") {
    return r.skipped ? `已下载《${r.title}》，有 ${r.skipped} 张图片没能下载。再下载一次这个链接即可重试` : `已下载《${r.title}》`;
  }
  if (r.kind === "book") {
    return (
      `已下载《${r.title}》，共 ${r.files} 个文件` +
      (r.skipped ? `，另有 ${r.skipped} 个文件因本系统无法保存而跳过` : "") +
      (r.replaced ? "，同名书已在书库里，这次是覆盖更新" : "")
    );
  }
  return `已下载 ${r.title}`;
}

/** The host a refusal asks consent for, or null when it asks for none. */
export function privateHost(error: string): string | null {
  const at = error.indexOf(MARKER);
  if (at < 0) return null;
  return error.slice(at + MARKER.length).split(/\s/)[0] || null;
}

export interface OpenFromLinkOptions {
  bridge: {
    openFromUrl(url: string, allowHosts?: string[]): Promise<ImportResult>;
    confirm(title: string, message: string, ok: string): Promise<boolean>;
  };
  prompt?: typeof promptText;
  toast(text: string, duration?: number): void;
  withLoadingIndicator<T>(work: () => Promise<T>): Promise<T>;
  openFolder(folder: string): Promise<unknown>;
  openPath(path: string): Promise<unknown>;
}

class Declined extends Error {}

export async function openFromLink(options: OpenFromLinkOptions): Promise<void> {
  const { bridge } = options;
  const answer = await (options.prompt ?? promptText)({ title: TEXT.prompt, value: "", okLabel: TEXT.promptOk });
  const url = answer?.trim();
  if (!url) return;
  try {
    const allowHosts: string[] = [];
    const result = await options.withLoadingIndicator(async () => {
      for (;;) {
        try {
          return await bridge.openFromUrl(url, [...allowHosts]);
        } catch (e) {
          const host = privateHost(errorText(e));
          if (host === null || allowHosts.length >= MAX_HOSTS) throw e;
          if (!(await bridge.confirm(TEXT.consentTitle, consentMessage(host), TEXT.consentOk))) throw new Declined(TEXT.cancelled);
          allowHosts.push(host);
        }
      }
    });
    if (typeof result.root === "string" && result.root) await options.openFolder(result.root);
    await options.openPath(result.path);
    options.toast(importToastText(result), result.kind === "tweet" && result.skipped ? SKIPPED_PICTURES_TOAST_MS : TOAST_MS);
  } catch (e) {
    await bridge.confirm(TEXT.failedTitle, errorText(e), TEXT.failedOk).catch(() => false);
  }
}

/** The command's collaborator, bound to the window's bridge and documents. */
export function openFromLinkCommand(context: PageContext): () => Promise<void> {
  return () => {
    const documents = context.components.documents as Partial<Documents> | undefined;
    return openFromLink({
      bridge: context.bridge,
      toast: context.toast,
      withLoadingIndicator: (work) => (documents?.withLoadingIndicator ? documents.withLoadingIndicator(work) : work()),
      openFolder: (folder) => documents?.openFolder?.(folder) ?? Promise.resolve(),
      openPath: (path) => documents?.openPath?.(path) ?? Promise.resolve(),
    });
  };
}
