// A folder opened at start-up, through the testhost's command channel with
// real files: its listing, new and renamed documents, and changes made by
// another process arriving on the window's event stream.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, readdir, symlink, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { runOtherProgram } from "./lib/other-program.mjs";
import { openEventStream, startTesthost } from "./lib/testhost.mjs";
import { ok, workFolder } from "./lib/work.mjs";

async function refused(host, command, args) {
  const r = await host.ipc(command, args);
  assert.equal(r.status, 400, `${command} should have been refused, answered ${r.status}: ${r.text}`);
  return r.body;
}

/** A file written by a separate process, as another program would. */
function writeFromAnotherProcess(file, text) {
  const script = "require('node:fs').writeFileSync(process.argv[1], process.argv[2])";
  return new Promise((resolve, reject) =>
    execFile(process.execPath, ["-e", script, file, text], { timeout: 10_000 }, (err, _out, stderr) =>
      err ? reject(new Error(`writer: ${err.message}\n${stderr}`)) : resolve(),
    ),
  );
}

/** The next fs-changed payloads until one satisfies `want`; earlier ones are returned too. */
async function changesUntil(stream, want, timeoutMs = 20_000) {
  const seen = [];
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`no matching fs-changed; saw ${JSON.stringify(seen)}`);
    const payload = await stream.next("fs-changed", left);
    seen.push(payload);
    if (want(payload)) return seen;
  }
}

test("a start-up folder is listed, gets new and renamed documents, and hears about other programs' changes", { timeout: 120_000 }, async (t) => {
  const work = await workFolder(t, "folder");
  const elsewhere = await workFolder(t, "elsewhere");
  for (const name of ["B.md", "a.md", ".hidden.md", "pic.png"]) await writeFile(path.join(work, name), `# ${name}\n`);
  for (const name of ["docs", "Zeta", "node_modules", ".git"]) await mkdir(path.join(work, name));
  await writeFile(path.join(elsewhere, "far.md"), "far");
  await symlink(path.join(elsewhere, "far.md"), path.join(work, "link.md"));

  const host = await startTesthost({ args: [work], cwd: work });
  t.after(() => host.stop());

  const init = await ok(host, "window_init");
  assert.deepEqual(init.startup, { kind: "folder", path: work });
  assert.equal(await ok(host, "set_root", { path: work }), null);
  const state = await ok(host, "window_init");
  assert.deepEqual(state.recentFolders, [work]);

  const listing = await ok(host, "list_dir", { path: work });
  assert.deepEqual(
    listing.map((e) => [e.name, e.isDir]),
    [["docs", true], ["Zeta", true], ["a.md", false], ["B.md", false], ["link.md", false]],
  );
  assert.deepEqual(listing[0], { name: "docs", path: path.join(work, "docs"), isDir: true });
  assert.equal(await refused(host, "list_dir", { path: path.join(work, "a.md") }), "这是一个文件");
  assert.equal(await refused(host, "list_dir", { path: elsewhere }), "没有打开这个位置的权限");

  // New documents take the first free untitled name.
  assert.equal(await ok(host, "create_document", { dir: work }), path.join(work, "未命名.md"));
  assert.equal(await ok(host, "create_document", { dir: work }), path.join(work, "未命名 2.md"));

  // A rename keeps the extension, follows the open document, and never replaces.
  const opened = await ok(host, "read_document", { path: path.join(work, "未命名.md") });
  assert.equal(opened.path, path.join(work, "未命名.md"));
  assert.equal(await ok(host, "rename_path", { path: path.join(work, "未命名.md"), name: " plan " }), path.join(work, "plan.md"));
  assert.equal(await refused(host, "rename_path", { path: path.join(work, "未命名 2.md"), name: "a" }), "已存在同名文件");
  assert.equal(await refused(host, "rename_path", { path: path.join(work, "a.md"), name: "x/y" }), "名称不能包含 / \\ :");
  const recent = await ok(host, "window_init");
  assert.equal(recent.recentFiles[0], path.join(work, "plan.md"));
  assert.deepEqual((await readdir(work)).filter((n) => n.endsWith(".md")).sort(), [".hidden.md", "B.md", "a.md", "link.md", "plan.md", "未命名 2.md"]);

  const everything = await ok(host, "list_documents", { root: work });
  assert.deepEqual(everything.map((p) => path.relative(work, p)).sort(), ["B.md", "a.md", "plan.md", "未命名 2.md"]);
  assert.deepEqual(await ok(host, "list_documents", { root: elsewhere }), []);

  // Changes by another process: a file in a sub-folder refreshes that folder's
  // listing; a replaced open document is reported as the window's document.
  const stream = await openEventStream(host, "doc-0");
  t.after(() => stream.close());
  await writeFromAnotherProcess(path.join(work, "docs", "new.md"), "new");
  const seen = await changesUntil(stream, (p) => p.dirs.includes(path.join(work, "docs")));
  // Earlier changes (the rename above) may have settled together with it.
  assert.deepEqual(Object.keys(seen.at(-1)), ["docChanged", "changedPaths", "dirs"]);

  await runOtherProgram("replace", { doc: path.join(work, "plan.md"), text: "# theirs\n" });
  const replaced = await changesUntil(stream, (p) => p.docChanged);
  assert.deepEqual(replaced.at(-1), { docChanged: true, changedPaths: [path.join(work, "plan.md")], dirs: [work] });
  const check = await ok(host, "check_document");
  assert.deepEqual(check, { status: "changed", content: "# theirs\n" });
});
