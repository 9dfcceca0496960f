// Every text the rich editor shows, and the editor kit's feature settings
// built from them. The kit's own look stays; only its words and hooks are
// ours.

import { Crepe, CrepeFeature, type CrepeConfig } from "@milkdown/crepe";
import { shallowRef } from "vue";
import { fitSlashMenu } from "./menu-fit";
import type { Ctx } from "@milkdown/kit/ctx";
import { editorViewCtx } from "@milkdown/kit/core";
import type { EditorView } from "@milkdown/kit/prose/view";
import type { EditorServices } from "./handle";
import { shownAddress } from "./image-views";

type CrepeFeatureConfig = NonNullable<CrepeConfig["featureConfigs"]>;

export const TEXT = {
  placeholder: "开始写作，或输入 / 插入内容",
  textGroup: "文本",
  paragraph: "正文",
  h1: "一级标题",
  h2: "二级标题",
  h3: "三级标题",
  h4: "四级标题",
  h5: "五级标题",
  h6: "六级标题",
  quote: "引用",
  divider: "分割线",
  listGroup: "列表",
  bulletList: "无序列表",
  orderedList: "有序列表",
  taskList: "任务列表",
  insertGroup: "插入",
  image: "图片",
  codeBlock: "代码块",
  table: "表格",
  aiGroup: "AI 改写",
  bold: "加粗",
  italic: "斜体",
  strikethrough: "删除线",
  inlineCode: "行内代码",
  inlineMath: "行内公式",
  link: "链接",
  ai: "AI 改写",
  inlineUpload: "上传",
  inlineUploadPlaceholder: "或粘贴图片链接",
  blockUpload: "选择图片",
  blockConfirm: "确定",
  captionPlaceholder: "图片说明",
  blockUploadPlaceholder: "或粘贴图片链接",
  linkPlaceholder: "粘贴或输入链接",
  captionTitle: "图片说明",
  captionConfirm: "完成",
  copied: "已复制",
  languageSearch: "搜索语言",
  languageNoResult: "没有匹配的语言",
  copy: "复制",
  previewEdit: "编辑",
  previewHide: "隐藏",
  preview: "预览",
  previewLoading: "正在加载…",
} as const;

/** Sparkle, drawn like the program's other line icons. */
export const SPARKLE_ICON =
  '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round">' +
  '<path d="M12 3.5l1.9 5.1 5.1 1.9-5.1 1.9L12 17.5l-1.9-5.1L5 10.5l5.1-1.9z"/><path d="M18.5 15.5l.7 1.8 1.8.7-1.8.7-.7 1.8-.7-1.8-1.8-.7 1.8-.7z"/></svg>';

/** A slash-menu item supplied by the AI features. */
export interface AiSlashItem {
  key: string;
  label: string;
  run(view: EditorView): void;
}

/**
 * Slash items that change while the editor lives. The kit's menu builds its
 * groups again only when a reactive value it read while building them
 * changes, so the items are read together with a version that `changed`
 * moves on.
 */
export function liveSlashItems(read: () => readonly AiSlashItem[]): { items(): readonly AiSlashItem[]; changed(): void } {
  const version = shallowRef(0);
  return {
    items: () => {
      void version.value;
      return read();
    },
    changed: () => {
      version.value += 1;
    },
  };
}

/** Group builder the kit hands to `buildMenu` (only what we use of it). */
export interface MenuGroup {
  addItem(key: string, item: { label: string; icon: string; onRun?: (ctx: Ctx) => void }): unknown;
}
export interface MenuBuilder {
  addGroup(key: string, label: string): MenuGroup;
  /** Throws when there is no group of that key. */
  getGroup(key: string): MenuGroup;
}

export interface FeatureHooks {
  services: EditorServices;
  /** The AI slash items as they are now, read each time the menu builds its groups; none means no AI group. */
  aiSlashItems?: () => readonly AiSlashItem[];
  /** Adds items and groups of other features to the slash menu (formulas, diagrams). */
  extendSlashMenu?: (builder: MenuBuilder) => void;
  /** Runs the toolbar's AI item; absent: no AI item in the toolbar. */
  onToolbarAi?: (ctx: Ctx) => void;
  /** Code-block settings of the code-block feature, merged over the labels here. */
  codeBlocks?: CrepeFeatureConfig[CrepeFeature.CodeMirror];
}

/**
 * The settings of the features the kit would merge its own defaults into:
 * handed to those features as they are (see the rich editor's set-up).
 */
export function mergedFeatureConfigs(hooks: Pick<FeatureHooks, "services" | "codeBlocks">) {
  const { services } = hooks;
  return {
    latex: { katexOptions: { throwOnError: false } } satisfies CrepeFeatureConfig[CrepeFeature.Latex],
    codeMirror: {
      searchPlaceholder: TEXT.languageSearch,
      noResultText: TEXT.languageNoResult,
      copyText: TEXT.copy,
      onCopy: () => services.onCopy(),
      previewToggleText: (previewOnly: boolean) => (previewOnly ? TEXT.previewEdit : TEXT.previewHide),
      previewLabel: TEXT.preview,
      previewLoading: TEXT.previewLoading,
      ...hooks.codeBlocks,
    } satisfies CrepeFeatureConfig[CrepeFeature.CodeMirror],
  };
}

export function featureConfigs(hooks: FeatureHooks): CrepeFeatureConfig {
  const { services } = hooks;
  const Feature = Crepe.Feature;
  return {
    [Feature.Placeholder]: { text: TEXT.placeholder, mode: "doc" },
    // The drop and gap cursors only: the kit's drawn caret measures the caret
    // and restarts its blink, forcing a layout of the whole page on every key
    // and selection change, and the program draws its own caret over it.
    [Feature.Cursor]: { virtual: false },
    [Feature.BlockEdit]: {
      textGroup: {
        label: TEXT.textGroup,
        text: { label: TEXT.paragraph },
        h1: { label: TEXT.h1 },
        h2: { label: TEXT.h2 },
        h3: { label: TEXT.h3 },
        h4: { label: TEXT.h4 },
        h5: { label: TEXT.h5 },
        h6: { label: TEXT.h6 },
        quote: { label: TEXT.quote },
        divider: { label: TEXT.divider },
      },
      listGroup: {
        label: TEXT.listGroup,
        bulletList: { label: TEXT.bulletList },
        orderedList: { label: TEXT.orderedList },
        taskList: { label: TEXT.taskList },
      },
      advancedGroup: {
        label: TEXT.insertGroup,
        image: { label: TEXT.image },
        codeBlock: { label: TEXT.codeBlock },
        table: { label: TEXT.table },
        math: null,
      },
      slashMenu: { middleware: fitSlashMenu() },
      buildMenu: (builder) => {
        hooks.extendSlashMenu?.(builder as unknown as MenuBuilder);
        const items = hooks.aiSlashItems?.() ?? [];
        if (items.length === 0) return;
        const group = builder.addGroup("ai", TEXT.aiGroup);
        for (const item of items) {
          group.addItem(item.key, { label: item.label, icon: SPARKLE_ICON, onRun: (ctx) => item.run(ctx.get(editorViewCtx)) });
        }
      },
    },
    [Feature.Toolbar]: {
      boldLabel: TEXT.bold,
      italicLabel: TEXT.italic,
      strikethroughLabel: TEXT.strikethrough,
      codeLabel: TEXT.inlineCode,
      latexLabel: TEXT.inlineMath,
      linkLabel: TEXT.link,
      buildToolbar: (builder) => {
        const run = hooks.onToolbarAi;
        if (!run) return;
        builder.getGroup("function").addItem("ai", { label: TEXT.ai, icon: SPARKLE_ICON, active: () => false, onRun: run });
      },
    },
    [Feature.ImageBlock]: {
      proxyDomURL: (url) => {
        const answer = services.resolveImage(url);
        return typeof answer === "string" ? shownAddress(url, answer) : answer.then((a) => shownAddress(url, a));
      },
      onUpload: (file) => services.uploadImage(file),
      inlineUploadButton: TEXT.inlineUpload,
      inlineUploadPlaceholderText: TEXT.inlineUploadPlaceholder,
      blockUploadButton: TEXT.blockUpload,
      blockConfirmButton: TEXT.blockConfirm,
      blockCaptionPlaceholderText: TEXT.captionPlaceholder,
      blockUploadPlaceholderText: TEXT.blockUploadPlaceholder,
    },
    [Feature.LinkTooltip]: {
      inputPlaceholder: TEXT.linkPlaceholder,
      onCopyLink: () => services.onCopy(),
    },
  };
}

/** The caption prompt and copy notice of the editor services, built from the page's own helpers. */
export function captionPrompt(prompt: (options: { title: string; value?: string; okLabel?: string }) => Promise<string | null>) {
  return (current: string) => prompt({ title: TEXT.captionTitle, value: current, okLabel: TEXT.captionConfirm });
}

export function copyNotice(toast: (text: string) => void) {
  return () => toast(TEXT.copied);
}
