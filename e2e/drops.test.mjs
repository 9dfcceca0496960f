// Files dropped on a window from another program, and closing and quitting
// through the close guard, against the browser host; the events are read from
// node as a page would receive them.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { openEventStream, startTesthost } from "./lib/testhost.mjs";

const TIMEOUT = { timeout: 60_000 };

// Two real 1x1 PNG images.
const RED_PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==",
  "base64",
);
const BLUE_PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNg+M/wHwAEAQH/cetH5QAAAABJRU5ErkJggg==",
  "base64",
);

async function startWithFiles(t) {
  const host = await startTesthost();
  t.after(() => host.stop());
  const dir = path.join(host.root, "drag");
  const at = (name) => path.join(dir, name);
  for (const folder of ["drag", "drag/notes", "drag/photos"]) await mkdir(path.join(host.root, folder));
  await writeFile(at("a.md"), "# a\n");
  await writeFile(at("b.md"), "# b\n");
  await writeFile(at("notes/inside.md"), "# inside\n");
  await writeFile(at("red.png"), RED_PNG);
  await writeFile(at("blue.png"), BLUE_PNG);
  await writeFile(at("bundle.zip"), Buffer.from("PK\x03\x04"));
  // Stand in for a page that has started: its start-up target is taken.
  assert.equal((await host.ipc("window_init", {})).status, 200);
  return { host, at };
}

async function drop(host, window, paths) {
  const res = await host.fetch(`/test/drop?window=${window}`, { method: "POST", body: JSON.stringify({ paths }) });
  assert.equal(res.status, 200, await res.text());
}

async function post(host, route) {
  const res = await host.fetch(route, { method: "POST", body: "" });
  assert.equal(res.status, 200, route);
  return res.json();
}

// The events a stream has seen since `from`, as [name, payload] pairs.
const seen = (stream, from = 0) => stream.events.slice(from).map((e) => [e.event, JSON.parse(e.data)]);

test("documents open here, a folder beside them gets a window, each drop tells only its own window", TIMEOUT, async (t) => {
  const { host, at } = await startWithFiles(t);
  const doc0 = await openEventStream(host, "doc-0");
  t.after(() => doc0.close());

  await drop(host, "doc-0", [at("a.md"), at("notes"), at("b.md")]);
  await doc0.next("open-paths");
  assert.deepEqual(seen(doc0), [
    ["file-drop-hover", { files: 2, folders: 1, images: 0 }],
    ["file-drop-hover", null],
    ["open-paths", { paths: [at("a.md"), at("b.md")], dropped: true }],
  ]);
  // The key order is part of what the page is sent.
  assert.equal(doc0.events[0].data, '{"files":2,"folders":1,"images":0}');
  assert.equal(doc0.events[2].data, JSON.stringify({ paths: [at("a.md"), at("b.md")], dropped: true }));

  // The dropped documents are this window's to read now.
  const read = await host.ipc("read_document", { path: at("b.md") });
  assert.equal(read.status, 200, read.text);
  assert.equal(read.body.content, "# b\n");

  // The folder opened in a window of its own, which starts with it.
  assert.deepEqual((await host.windows()).map((w) => w.label), ["doc-0", "doc-1"]);
  const init = await host.ipc("window_init", {}, { window: "doc-1" });
  assert.deepEqual(init.body.startup, { kind: "folder", path: at("notes") });

  // A drop on the new window goes to it alone.
  const doc1 = await openEventStream(host, "doc-1");
  t.after(() => doc1.close());
  const mark = doc0.events.length;
  await drop(host, "doc-1", [at("bundle.zip")]);
  assert.deepEqual(await doc1.next("file-drop-unsupported"), []);
  await drop(host, "doc-0", [at("bundle.zip")]);
  await doc0.next("file-drop-unsupported");
  assert.deepEqual(seen(doc0, mark), [
    ["file-drop-hover", { files: 0, folders: 0, images: 0 }],
    ["file-drop-hover", null],
    ["file-drop-unsupported", []],
  ]);
});

test("a folder dropped alone opens in the same window", TIMEOUT, async (t) => {
  const { host, at } = await startWithFiles(t);
  const stream = await openEventStream(host, "doc-0");
  t.after(() => stream.close());

  assert.equal((await host.ipc("read_document", { path: at("notes/inside.md") })).status, 400);
  await drop(host, "doc-0", [at("notes")]);
  await stream.next("open-path");
  assert.deepEqual(seen(stream), [
    ["file-drop-hover", { files: 0, folders: 1, images: 0 }],
    ["file-drop-hover", null],
    ["open-path", { path: at("notes"), isDir: true, dropped: true }],
  ]);
  assert.equal(stream.events[2].data, JSON.stringify({ path: at("notes"), isDir: true, dropped: true }));
  assert.equal((await host.ipc("read_document", { path: at("notes/inside.md") })).status, 200);
  assert.deepEqual((await host.windows()).map((w) => w.label), ["doc-0"]);
});

test("images arrive as one event of data URLs; a ZIP is no use", TIMEOUT, async (t) => {
  const { host, at } = await startWithFiles(t);
  const stream = await openEventStream(host, "doc-0");
  t.after(() => stream.close());

  await drop(host, "doc-0", [at("blue.png"), at("red.png")]);
  assert.deepEqual(await stream.next("file-drop-images"), [
    { data: `data:image/png;base64,${BLUE_PNG.toString("base64")}`, name: "blue.png" },
    { data: `data:image/png;base64,${RED_PNG.toString("base64")}`, name: "red.png" },
  ]);
  assert.deepEqual(seen(stream).slice(0, 2), [
    ["file-drop-hover", { files: 0, folders: 0, images: 2 }],
    ["file-drop-hover", null],
  ]);
  // Reading them for the drop gave the window no lasting access to them.
  const shown = await host.fetch(`/asset/${encodeURIComponent(at("red.png"))}?window=doc-0`);
  assert.equal(shown.status, 403);
  await shown.body?.cancel();

  const mark = stream.events.length;
  await drop(host, "doc-0", [at("bundle.zip")]);
  await stream.next("file-drop-unsupported");
  assert.deepEqual(seen(stream, mark), [
    ["file-drop-hover", { files: 0, folders: 0, images: 0 }],
    ["file-drop-hover", null],
    ["file-drop-unsupported", []],
  ]);

  const bad = await host.fetch("/test/drop?window=doc-7", { method: "POST", body: JSON.stringify({ paths: [] }) });
  assert.equal(bad.status, 404);
  await bad.body?.cancel();
});

test("a guarded window stays until its page answers; quitting goes through every guard", TIMEOUT, async (t) => {
  const host = await startTesthost();
  t.after(() => host.stop());
  const doc0 = await openEventStream(host, "doc-0");
  t.after(() => doc0.close());
  const labels = async () => (await host.windows()).map((w) => w.label);

  assert.equal((await host.ipc("set_close_guard", { guard: true })).status, 200);
  assert.deepEqual(await post(host, "/test/close?window=doc-0"), { closed: false });
  assert.deepEqual(await doc0.next("close-requested"), { quitting: false });
  assert.deepEqual(await labels(), ["doc-0"]);

  // A second, unguarded window; a quit closes it at once and asks the first.
  assert.equal((await host.ipc("new_window", {})).status, 200);
  for (let i = 0; i < 50 && (await labels()).length < 2; i++) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(await labels(), ["doc-0", "doc-1"]);
  await post(host, "/test/quit");
  assert.deepEqual(await doc0.next("close-requested"), { quitting: true });
  assert.deepEqual(await labels(), ["doc-0"]);

  // The page keeps its window: the quit is over, a later close is a plain one.
  assert.equal((await host.ipc("cancel_quit", {})).status, 200);
  assert.deepEqual(await post(host, "/test/close?window=doc-0"), { closed: false });
  assert.deepEqual(await doc0.next("close-requested"), { quitting: false });

  // Quitting again; this time the page lets its window go, and with it the program.
  await post(host, "/test/quit");
  assert.deepEqual(await doc0.next("close-requested"), { quitting: true });
  assert.equal((await host.ipc("close_window", {})).status, 200);
  assert.deepEqual(await host.exited, { code: 0, signal: null });
});
