// Every user command of the page, once: its group, title, key combination and
// search words. The shortcuts, the palette, the help overlay and the more menu
// are all built from this list; what each id runs lives in the handler map.

export interface CommandRow {
  id: string;
  group: string;
  title: string;
  /** "Mod", "Alt", "Shift" and one key joined with "+"; "Mod" is the Ctrl key. */
  keys?: string;
  keywords: string;
}

const row = (id: string, group: string, title: string, keys: string, keywords: string): CommandRow =>
  keys ? { id, group, title, keys, keywords } : { id, group, title, keywords };

const FILE = "文件";
const EDIT = "编辑";
const FORMAT = "格式";
const EXPORT = "导出";
const VIEW = "显示";
const AI = "AI 与语音";
const HELP = "设置与帮助";

export const GROUP_ORDER: readonly string[] = [FILE, EDIT, FORMAT, EXPORT, VIEW, AI, HELP];
export const OTHER_GROUP = "其他";

export const CommandTable: readonly CommandRow[] = [
  row("new-tab", FILE, "新建标签页", "Mod+T", "新标签 new tab 标签页 多标签"),
  row("new-window", FILE, "新建窗口", "Mod+N", "新窗口 new window 开窗"),
  row("new-document", FILE, "在文件夹中新建文档", "", "新建文档 new document file 新建文件"),
  row("open-file", FILE, "打开文件…", "Mod+O", "打开文件 open file md"),
  row("open-source-file", FILE, "以源码打开…", "", "打开源码 大文件 source markdown"),
  row("open-folder", FILE, "打开文件夹…", "Mod+Shift+O", "文件夹 folder directory 目录 工作区"),
  row("open-from-url", FILE, "从链接打开…", "", "链接 link url 网址 github x 推特 帖子 下载"),
  row("quick-open", FILE, "快速打开…", "Mod+P", "快速打开 quick open 找文件 搜索文件"),
  row("save", FILE, "保存", "Mod+S", "保存 save"),
  row("save-as", FILE, "另存为…", "Mod+Shift+S", "另存为 save as 存到"),
  row("restore-history", FILE, "恢复上次保存版本", "", "恢复 历史版本 误删 回滚 restore history"),
  row("rename", FILE, "重命名…", "", "重命名 rename 改名"),
  row("pin-file", FILE, "置顶此文件", "", "置顶 pin bookmark 收藏 常用 固定"),
  row("unpin-file", FILE, "取消置顶", "", "取消置顶 unpin 移出 取消收藏"),
  row("reveal", FILE, "在资源管理器中显示", "", "访达 finder 资源管理器 reveal 显示位置"),
  row("reopen-tab", FILE, "重新打开关闭的标签页", "", "恢复 标签页 reopen tab 刚关闭"),
  row("next-tab", FILE, "下一个标签页", "Ctrl+Tab", "下一个 切换 标签页 next tab"),
  row("prev-tab", FILE, "上一个标签页", "Ctrl+Shift+Tab", "上一个 切换 标签页 prev tab"),
  row("close", FILE, "关闭标签页", "Mod+W", "关闭标签页 关闭窗口 close tab window 关掉"),
  row("close-window", FILE, "关闭窗口", "Mod+Shift+W", "关闭窗口 close window 关掉全部"),
  row("find", EDIT, "查找…", "Mod+F", "查找 find 搜索 search"),
  row("replace", EDIT, "替换…", "Ctrl+H", "替换 replace 查找替换"),
  row("bold", EDIT, "加粗", "Mod+B", "加粗 bold 粗体"),
  row("italic", EDIT, "斜体", "Mod+I", "斜体 italic 倾斜"),
  row("strikethrough", EDIT, "删除线", "Mod+Alt+X", "删除线 strikethrough 划掉"),
  row("inline-code", EDIT, "行内代码", "Mod+E", "行内代码 inline code 代码"),
  row("tidy", FORMAT, "一键整理格式", "Mod+Alt+L", "整理 排版 tidy format 格式化 标题 列表 引用"),
  row("export-html", EXPORT, "导出为网页…", "", "导出 网页 html web 单文件 export"),
  row("export-word", EXPORT, "导出为 Word…", "", "导出 word docx 文档 export"),
  row("export-pdf", EXPORT, "导出为 PDF…", "", "导出 pdf 打印 print export"),
  row("export-image", EXPORT, "导出为图片…", "", "导出 图片 长图 png 截图 分享 image picture screenshot export"),
  row("toggle-reader", VIEW, "阅读模式", "", "阅读 只读 reader read-only"),
  row("toggle-source", VIEW, "源码模式", "Mod+/", "源码 source markdown 原文"),
  row("toggle-split", VIEW, "分屏预览", "Mod+Alt+/", "分屏 split 预览 preview"),
  row("toggle-focus", VIEW, "专注模式", "F8", "专注 focus 沉浸 无干扰"),
  row("toggle-sidebar", VIEW, "文件列表", "Mod+Shift+L", "文件列表 sidebar 侧栏 面板"),
  row("toggle-outline", VIEW, "大纲", "Mod+Shift+T", "大纲 outline 目录 章节"),
  row("theme-toggle", VIEW, "切换浅色 / 深色", "Mod+Shift+D", "主题 深色 浅色 dark light 外观"),
  row("command-palette", VIEW, "命令面板…", "Mod+K", "命令面板 command palette 全部功能 搜命令"),
  row("zoom-in", VIEW, "放大", "Mod+=", "放大 zoom in 字号"),
  row("zoom-out", VIEW, "缩小", "Mod+-", "缩小 zoom out 字号"),
  row("zoom-reset", VIEW, "实际大小", "Mod+0", "实际大小 zoom reset 100%"),
  row("fullscreen", VIEW, "切换全屏幕", "", "全屏 fullscreen 全屏幕"),
  row("ai-settings", AI, "AI 设置…", "", "ai 设置 模型 服务商 key 写作助手"),
  row("voice-settings", AI, "语音设置…", "", "语音 录音 麦克风 voice 转写 识别"),
  row("settings", HELP, "设置…", "Mod+,", "设置 preferences 偏好 外观"),
  row("panel-layout", HELP, "面板布局…", "", "设置 布局 layout 文件 大纲 左侧 右侧 上下 标签 面板"),
  row("help", HELP, "键盘快捷键与功能…", "", "帮助 help 快捷键 shortcuts 功能一览 手册 说明"),
  row("check-update", HELP, "检查更新…", "", "更新 update 检查升级 版本"),
  row("changelog", HELP, "更新日志", "", "更新日志 changelog 版本历史 release"),
  row("licenses", HELP, "开源许可", "", "开源许可 licenses 第三方 third-party 版权 copyright 组件"),
  row("website", HELP, "NoteWisp 官网", "", "官网 website 主页 下载 homepage"),
];

/** The palette's first group when nothing is typed. */
export const COMMON_COMMANDS: readonly string[] = [
  "open-folder", "open-file", "open-from-url", "quick-open", "tidy", "export-word", "settings", "help",
];

/** Commands that do nothing while the reader view is shown. */
export const READER_BLOCKED: ReadonlySet<string> = new Set([
  "save", "save-as", "rename", "tidy", "bold", "italic", "strikethrough", "inline-code", "undo", "redo",
  // Restoring needs a save to stick, and the reader never saves; it would
  // report success and keep nothing.
  "restore-history",
]);

/** Keys that work beside the table's own. */
export const BUILTIN_SHORTCUTS: ReadonlyArray<readonly [string, string]> = [
  ["Mod+N", "new-window"],
  ["Mod+K", "command-palette"],
  ["Mod+G", "find-next"],
  ["Mod+Shift+G", "find-previous"],
  ["Mod+=", "zoom-in"],
  ["Mod+-", "zoom-out"],
  ["Mod+0", "zoom-reset"],
  ["Mod+Tab", "next-tab"],
  ["Mod+Shift+Tab", "prev-tab"],
  ...Array.from({ length: 9 }, (_, i) => [`Mod+${i + 1}`, `tab-${i + 1}`] as const),
  ["F11", "fullscreen"],
  ["F1", "help"],
];

export function commandRow(id: string): CommandRow | undefined {
  return CommandTable.find((c) => c.id === id);
}

/** The table grouped in the group order; each group keeps table order. */
export function commandGroups(table: readonly CommandRow[] = CommandTable): { group: string; commands: CommandRow[] }[] {
  const order = [...GROUP_ORDER, OTHER_GROUP];
  const groups = new Map<string, CommandRow[]>();
  for (const command of table) {
    const group = command.group && GROUP_ORDER.includes(command.group) ? command.group : OTHER_GROUP;
    const list = groups.get(group) ?? [];
    list.push(command);
    groups.set(group, list);
  }
  return order.filter((g) => groups.has(g)).map((group) => ({ group, commands: groups.get(group)! }));
}
