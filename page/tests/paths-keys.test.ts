import { describe, expect, it } from "vitest";
import { isComposing, keyLabel } from "../src/keys";
import {
  baseName,
  dirName,
  isRemoteUrl,
  isUnder,
  normalizePath,
  pathKey,
  relativeTo,
  samePath,
  splitExtension,
  stripLongPrefix,
} from "../src/paths";

describe("keyLabel", () => {
  it.each([
    [undefined, ""],
    ["", ""],
    ["Mod+Shift+O", "Ctrl+Shift+O"],
    ["Mod+K", "Ctrl+K"],
    ["Ctrl+Tab", "Ctrl+Tab"],
    ["Mod+Alt+/", "Ctrl+Alt+/"],
    ["Mod+-", "Ctrl+-"],
    ["F8", "F8"],
    // Only the whole piece "Mod" is renamed.
    ["Shift+Model", "Shift+Model"],
  ])("%j reads %j", (keys, label) => {
    expect(keyLabel(keys)).toBe(label);
  });

  it("treats the legacy composition key code as composing", () => {
    expect(isComposing(new KeyboardEvent("keydown", { key: "Enter", keyCode: 229 }))).toBe(true);
    expect(isComposing(new KeyboardEvent("keydown", { key: "Enter", isComposing: true }))).toBe(true);
    expect(isComposing(new KeyboardEvent("keydown", { key: "Enter" }))).toBe(false);
  });
});

describe("path helpers", () => {
  it.each([
    ["/home/u/notes/a.md", "a.md"],
    ["C:\\Docs\\a.md", "a.md"],
    ["/home/u/notes/", "notes"],
    ["C:\\Docs\\\\", "Docs"],
    ["a.md", "a.md"],
    ["/", "/"],
    ["", ""],
  ])("baseName(%j) = %j", (path, name) => expect(baseName(path)).toBe(name));

  it.each([
    ["/home/u/a.md", "/home/u"],
    ["/a.md", "/"],
    ["\\a.md", "\\"],
    ["C:\\a.md", "C:\\"],
    ["C:/Docs/a.md", "C:/Docs"],
    ["C:\\Docs\\a.md", "C:\\Docs"],
    ["a.md", "a.md"],
    ["\\\\server\\share\\a.md", "\\\\server\\share"],
  ])("dirName(%j) = %j", (path, dir) => expect(dirName(path)).toBe(dir));

  it.each([
    ["\\\\?\\C:\\Docs\\a.md", "C:\\Docs\\a.md"],
    ["\\\\?\\c:\\", "c:\\"],
    ["\\\\?\\UNC\\server\\share\\a.md", "\\\\server\\share\\a.md"],
    ["\\\\?\\unc\\server\\share", "\\\\server\\share"],
    // Not a drive path after the prefix: left alone.
    ["\\\\?\\Volume{x}\\a", "\\\\?\\Volume{x}\\a"],
    ["/home/u/a.md", "/home/u/a.md"],
  ])("stripLongPrefix(%j) = %j", (path, stripped) => expect(stripLongPrefix(path)).toBe(stripped));

  it.each([
    ["\\\\?\\C:\\Docs\\Notes\\", "c:/docs/notes"],
    ["c:/docs/notes", "c:/docs/notes"],
    ["C:\\", "c:"],
    ["\\\\?\\UNC\\Server\\Share\\A.md", "//server/share/a.md"],
    ["\\\\Server\\Share", "//server/share"],
    // POSIX paths keep their case; a root loses its slash like every trailing slash.
    ["/Home/U/Notes/", "/Home/U/Notes"],
    ["/", ""],
  ])("pathKey(%j) = %j", (path, key) => expect(pathKey(path)).toBe(key));

  it("gives one key to a long-prefixed drive path with a trailing backslash and its plain lower-case form", () => {
    expect(samePath("\\\\?\\C:\\Users\\Me\\Notes\\", "c:/users/me/notes")).toBe(true);
  });

  it.each([
    ["/a/./b//c/../d", "/a/b/d"],
    ["a/../../b", "b"],
    ["/..", "/"],
    ["C:\\Docs\\..\\x.md", "C:/x.md"],
    ["\\\\?\\C:\\a\\.\\b", "C:/a/b"],
    ["\\\\server\\share\\a\\..\\..\\..\\b", "//server/share/b"],
    ["//server/share/../x", "//server/share/x"],
    ["\\\\?\\UNC\\srv\\sh\\d\\..\\e", "//srv/sh/e"],
  ])("normalizePath(%j) = %j", (path, normal) => expect(normalizePath(path)).toBe(normal));

  it.each([
    [null, "/a", false],
    ["", "", false],
    ["/a/b", "/a/b/", true],
    ["/a/B", "/a/b", false],
    ["C:\\A\\b.md", "c:/a/B.MD", true],
    ["/", "/", true],
  ])("samePath(%j, %j) = %j", (a, b, same) => expect(samePath(a, b)).toBe(same));

  it.each([
    ["/notes/a.md", "/notes", true],
    ["/notes/a.md", "/notes/", true],
    ["/notes", "/notes", false],
    ["/notes-old/a.md", "/notes", false],
    ["/etc/x", "/", true],
    ["C:\\Docs\\a.md", "\\\\?\\c:\\docs\\", true],
  ])("isUnder(%j, %j) = %j", (path, folder, under) => expect(isUnder(path, folder)).toBe(under));

  it.each([
    ["/notes/sub/a.md", "/notes", "sub/a.md"],
    ["/notes/sub/a.md", "/notes//", "sub/a.md"],
    ["C:\\Docs\\sub\\a.md", "\\\\?\\C:\\Docs\\", "sub/a.md"],
    ["\\\\?\\C:\\Docs\\sub\\a.md", "C:\\Docs", "sub/a.md"],
    ["/elsewhere/a.md", "/notes", "/elsewhere/a.md"],
    ["C:\\Other\\a.md", "C:\\Docs", "C:\\Other\\a.md"],
  ])("relativeTo(%j, %j) = %j", (path, folder, rel) => expect(relativeTo(path, folder)).toBe(rel));

  it.each([
    ["note.md", ["note", ".md"]],
    ["archive.tar.gz", ["archive.tar", ".gz"]],
    [".gitignore", [".gitignore", ""]],
    ["README", ["README", ""]],
    ["trailing.", ["trailing", "."]],
  ])("splitExtension(%j) = %j", (name, parts) => expect(splitExtension(name)).toEqual(parts));

  it.each([
    ["https://example.com/a.png", true],
    ["  HTTP://Example.com/a.png  ", true],
    ["//cdn.example.com/a.png", true],
    ["http://localhost/a.png", false],
    ["http://LOCALHOST:1420/a.png", false],
    ["asset://localhost/%2Fhome%2Fa.png", false],
    ["assets/a.png", false],
    ["/home/u/a.png", false],
    ["data:image/png;base64,AAAA", false],
    ["ftp://example.com/a", false],
    ["http://[bad", true],
  ])("isRemoteUrl(%j) = %j", (text, remote) => expect(isRemoteUrl(text)).toBe(remote));
});
