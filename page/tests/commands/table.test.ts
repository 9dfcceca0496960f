import { describe, expect, it } from "vitest";
import { buildShortcutMap, keyCombination } from "../../src/commands/shortcuts";
import { BUILTIN_SHORTCUTS, COMMON_COMMANDS, CommandTable, commandGroups, READER_BLOCKED } from "../../src/commands/table";

// The command list as users meet it: id, group, title, keys, search words.
const EXPECTED: [string, string, string, string, string][] = [
  ["new-tab", "文件", "新建标签页", "Mod+T", "新标签 new tab 标签页 多标签"],
  ["new-window", "文件", "新建窗口", "Mod+N", "新窗口 new window 开窗"],
  ["new-document", "文件", "在文件夹中新建文档", "", "新建文档 new document file 新建文件"],
  ["open-file", "文件", "打开文件…", "Mod+O", "打开文件 open file md"],
  ["open-source-file", "文件", "以源码打开…", "", "打开源码 大文件 source markdown"],
  ["open-folder", "文件", "打开文件夹…", "Mod+Shift+O", "文件夹 folder directory 目录 工作区"],
  ["open-from-url", "文件", "从链接打开…", "", "链接 link url 网址 github x 推特 帖子 下载"],
  ["quick-open", "文件", "快速打开…", "Mod+P", "快速打开 quick open 找文件 搜索文件"],
  ["save", "文件", "保存", "Mod+S", "保存 save"],
  ["save-as", "文件", "另存为…", "Mod+Shift+S", "另存为 save as 存到"],
  ["restore-history", "文件", "恢复上次保存版本", "", "恢复 历史版本 误删 回滚 restore history"],
  ["rename", "文件", "重命名…", "", "重命名 rename 改名"],
  ["pin-file", "文件", "置顶此文件", "", "置顶 pin bookmark 收藏 常用 固定"],
  ["unpin-file", "文件", "取消置顶", "", "取消置顶 unpin 移出 取消收藏"],
  ["reveal", "文件", "在资源管理器中显示", "", "访达 finder 资源管理器 reveal 显示位置"],
  ["reopen-tab", "文件", "重新打开关闭的标签页", "", "恢复 标签页 reopen tab 刚关闭"],
  ["next-tab", "文件", "下一个标签页", "Ctrl+Tab", "下一个 切换 标签页 next tab"],
  ["prev-tab", "文件", "上一个标签页", "Ctrl+Shift+Tab", "上一个 切换 标签页 prev tab"],
  ["close", "文件", "关闭标签页", "Mod+W", "关闭标签页 关闭窗口 close tab window 关掉"],
  ["close-window", "文件", "关闭窗口", "Mod+Shift+W", "关闭窗口 close window 关掉全部"],
  ["find", "编辑", "查找…", "Mod+F", "查找 find 搜索 search"],
  ["replace", "编辑", "替换…", "Ctrl+H", "替换 replace 查找替换"],
  ["bold", "编辑", "加粗", "Mod+B", "加粗 bold 粗体"],
  ["italic", "编辑", "斜体", "Mod+I", "斜体 italic 倾斜"],
  ["strikethrough", "编辑", "删除线", "Mod+Alt+X", "删除线 strikethrough 划掉"],
  ["inline-code", "编辑", "行内代码", "Mod+E", "行内代码 inline code 代码"],
  ["tidy", "格式", "一键整理格式", "Mod+Alt+L", "整理 排版 tidy format 格式化 标题 列表 引用"],
  ["export-html", "导出", "导出为网页…", "", "导出 网页 html web 单文件 export"],
  ["export-word", "导出", "导出为 Word…", "", "导出 word docx 文档 export"],
  ["export-pdf", "导出", "导出为 PDF…", "", "导出 pdf 打印 print export"],
  ["export-image", "导出", "导出为图片…", "", "导出 图片 长图 png 截图 分享 image picture screenshot export"],
  ["toggle-reader", "显示", "阅读模式", "", "阅读 只读 reader read-only"],
  ["toggle-source", "显示", "源码模式", "Mod+/", "源码 source markdown 原文"],
  ["toggle-split", "显示", "分屏预览", "Mod+Alt+/", "分屏 split 预览 preview"],
  ["toggle-focus", "显示", "专注模式", "F8", "专注 focus 沉浸 无干扰"],
  ["toggle-sidebar", "显示", "文件列表", "Mod+Shift+L", "文件列表 sidebar 侧栏 面板"],
  ["toggle-outline", "显示", "大纲", "Mod+Shift+T", "大纲 outline 目录 章节"],
  ["theme-toggle", "显示", "切换浅色 / 深色", "Mod+Shift+D", "主题 深色 浅色 dark light 外观"],
  ["command-palette", "显示", "命令面板…", "Mod+K", "命令面板 command palette 全部功能 搜命令"],
  ["zoom-in", "显示", "放大", "Mod+=", "放大 zoom in 字号"],
  ["zoom-out", "显示", "缩小", "Mod+-", "缩小 zoom out 字号"],
  ["zoom-reset", "显示", "实际大小", "Mod+0", "实际大小 zoom reset 100%"],
  ["fullscreen", "显示", "切换全屏幕", "", "全屏 fullscreen 全屏幕"],
  ["ai-settings", "AI 与语音", "AI 设置…", "", "ai 设置 模型 服务商 key 写作助手"],
  ["voice-settings", "AI 与语音", "语音设置…", "", "语音 录音 麦克风 voice 转写 识别"],
  ["settings", "设置与帮助", "设置…", "Mod+,", "设置 preferences 偏好 外观"],
  ["panel-layout", "设置与帮助", "面板布局…", "", "设置 布局 layout 文件 大纲 左侧 右侧 上下 标签 面板"],
  ["help", "设置与帮助", "键盘快捷键与功能…", "", "帮助 help 快捷键 shortcuts 功能一览 手册 说明"],
  ["check-update", "设置与帮助", "检查更新…", "", "更新 update 检查升级 版本"],
  ["changelog", "设置与帮助", "更新日志", "", "更新日志 changelog 版本历史 release"],
  ["licenses", "设置与帮助", "开源许可", "", "开源许可 licenses 第三方 third-party 版权 copyright 组件"],
  ["website", "设置与帮助", "NoteWisp 官网", "", "官网 website 主页 下载 homepage"],
];

describe("the command table", () => {
  it("lists every command in order with its group, title, keys and search words", () => {
    expect(CommandTable.map((c) => [c.id, c.group, c.title, c.keys ?? "", c.keywords])).toEqual(EXPECTED);
  });

  it("groups in the fixed order, each group in table order", () => {
    const groups = commandGroups();
    expect(groups.map((g) => [g.group, g.commands.length])).toEqual([
      ["文件", 20], ["编辑", 6], ["格式", 1], ["导出", 4], ["显示", 12], ["AI 与语音", 2], ["设置与帮助", 7],
    ]);
    expect(groups[1].commands.map((c) => c.id)).toEqual(["find", "replace", "bold", "italic", "strikethrough", "inline-code"]);
    const odd = commandGroups([{ id: "x", group: "", title: "X", keywords: "" }, CommandTable[0]]);
    expect(odd.map((g) => g.group)).toEqual(["文件", "其他"]);
  });

  it("names only real commands as common, reader-blocked or built-in", () => {
    const ids = new Set([...CommandTable.map((c) => c.id), "export", "find-next", "find-previous", "undo", "redo",
      ...Array.from({ length: 9 }, (_, i) => `tab-${i + 1}`)]);
    for (const id of [...COMMON_COMMANDS, ...READER_BLOCKED, ...BUILTIN_SHORTCUTS.map(([, id]) => id)]) {
      expect(ids.has(id), id).toBe(true);
    }
  });
});

describe("shortcuts", () => {
  it.each([
    [{ code: "KeyB", key: "b", ctrlKey: true }, "Mod+B"],
    [{ code: "KeyO", key: "O", ctrlKey: true, shiftKey: true }, "Mod+Shift+O"],
    [{ code: "KeyX", key: "≈", ctrlKey: true, altKey: true }, "Mod+Alt+X"],
    [{ code: "Slash", key: "/", ctrlKey: true }, "Mod+/"],
    [{ code: "Slash", key: "÷", ctrlKey: true, altKey: true }, "Mod+Alt+/"],
    [{ code: "Equal", key: "+", ctrlKey: true, shiftKey: true }, "Mod+Shift+="],
    [{ code: "NumpadAdd", key: "+", ctrlKey: true }, "Mod+="],
    [{ code: "NumpadSubtract", key: "-", ctrlKey: true }, "Mod+-"],
    [{ code: "Numpad0", key: "0", ctrlKey: true }, "Mod+0"],
    [{ code: "Digit3", key: "#", ctrlKey: true, shiftKey: true }, "Mod+Shift+3"],
    [{ code: "Comma", key: ",", ctrlKey: true }, "Mod+,"],
    [{ code: "Tab", key: "Tab", ctrlKey: true, shiftKey: true }, "Mod+Shift+Tab"],
    [{ code: "F8", key: "F8" }, "F8"],
    // A remapped function key is named by what it sends.
    [{ code: "KeyA", key: "F11" }, "F11"],
    // On another layout the key's position counts.
    [{ code: "KeyZ", key: "y", ctrlKey: true }, "Mod+Z"],
  ])("%o is %s", (event, combo) => {
    expect(keyCombination({ ctrlKey: false, altKey: false, shiftKey: false, ...event })).toBe(combo);
  });

  it("maps the table's keys over the built-in ones, Ctrl written as Mod", () => {
    const map = buildShortcutMap();
    expect(map.get("Mod+Tab")).toBe("next-tab");
    expect(map.get("Mod+Shift+Tab")).toBe("prev-tab");
    expect(map.get("Mod+H")).toBe("replace");
    expect(map.get("Mod+G")).toBe("find-next");
    expect(map.get("Mod+9")).toBe("tab-9");
    expect(map.get("F1")).toBe("help");
    expect(map.get("Mod+Alt+L")).toBe("tidy");
    // Every keyed command is reachable, and no combination is bound twice by the table.
    const keyed = CommandTable.filter((c) => c.keys);
    for (const c of keyed) expect(map.get(c.keys!.replace(/^Ctrl\+/, "Mod+"))).toBe(c.id);
    expect(new Set(keyed.map((c) => c.keys!.replace(/^Ctrl\+/, "Mod+"))).size).toBe(keyed.length);
  });
});
