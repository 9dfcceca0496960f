// Small helpers shared by the tests that drive the shell's commands directly.
import assert from "node:assert/strict";
import { mkdtemp, readFile, realpath, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

/** A fresh folder (its real path) removed when the test ends. */
export async function workFolder(t, name) {
  const dir = await realpath(await mkdtemp(path.join(tmpdir(), `nw-e2e-${name}-`)));
  t.after(() => rm(dir, { recursive: true, force: true }));
  return dir;
}

/** A fresh folder holding `files` (name → text), removed when the test ends. */
export async function folderWith(t, name, files = {}) {
  const dir = await workFolder(t, name);
  for (const [file, text] of Object.entries(files)) await writeFile(path.join(dir, file), text);
  return dir;
}

/** Bytes, modification time and inode, to tell "never written" from "written with the same text". */
export async function fileState(file) {
  const info = await stat(file, { bigint: true });
  return { text: await readFile(file, "utf8"), mtimeNs: info.mtimeNs, ino: info.ino };
}

/** Runs a command that must succeed and answers its value. */
export async function ok(host, command, args, options) {
  const r = await host.ipc(command, args, options);
  assert.equal(r.status, 200, `${command} answered ${r.status}: ${r.text}`);
  return r.body;
}
