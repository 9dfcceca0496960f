// Builds the third-party notices shown by the licences overlay: the page's
// runtime packages from its lock file (licence and text from each installed
// package) and the shared libraries the shell links, found through
// pkg-config and ldd and named by their Debian package and copyright file.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import path from "node:path";

const run = (cmd, args) => {
  try {
    return execFileSync(cmd, args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  } catch (e) {
    return typeof e.stdout === "string" ? e.stdout : "";
  }
};

/** Runtime packages of the lock file: everything the page ships, no build or test tools. */
export function lockedRuntimePackages(pageDir) {
  const lock = JSON.parse(readFileSync(path.join(pageDir, "package-lock.json"), "utf8"));
  const out = [];
  for (const [key, info] of Object.entries(lock.packages ?? {})) {
    if (!key || info.dev || info.devOptional || info.link) continue;
    const name = info.name ?? key.slice(key.lastIndexOf("node_modules/") + "node_modules/".length);
    out.push({ key, name, version: info.version ?? "", license: info.license ?? "" });
  }
  return out;
}

const LICENSE_FILE = /^(licen[cs]e|copying|notice)(\.|-|$)/i;

function pagePackages(pageDir, texts) {
  return lockedRuntimePackages(pageDir).map((p) => {
    const dir = path.join(pageDir, p.key);
    let meta = {};
    try {
      meta = JSON.parse(readFileSync(path.join(dir, "package.json"), "utf8"));
    } catch {
      // An optional package for another platform is not installed.
    }
    const license = p.license || (typeof meta.license === "string" ? meta.license : meta.license?.type) || "UNKNOWN";
    let text = "";
    if (existsSync(dir)) {
      const file = readdirSync(dir).find((f) => LICENSE_FILE.test(f));
      if (file) text = readFileSync(path.join(dir, file), "utf8").trim();
    }
    const copyright = [...new Set(text.split("\n").filter((l) => /^\s*copyright\s+(\(c\)|©|\d{4})/i.test(l)).map((l) => l.trim()))].slice(0, 5);
    const repo = typeof meta.repository === "string" ? meta.repository : meta.repository?.url ?? meta.homepage ?? "";
    return { name: p.name, version: p.version, license, ref: texts.add(license, text), copyright, source: repo };
  });
}

/** The pkg-config modules and found packages the desktop program links, read from the shell's build file. */
export function shellModules(shellDir) {
  const cmake = readFileSync(path.join(shellDir, "CMakeLists.txt"), "utf8");
  const modules = [];
  for (const m of cmake.matchAll(/pkg_check_modules\((\w+)\s+REQUIRED\s+IMPORTED_TARGET\s+([^)]+)\)/g)) {
    // The test host's HTTP server is not part of what users run.
    if (m[1] === "HTTPLIB") continue;
    modules.push(...m[2].trim().split(/\s+/));
  }
  const found = { CURL: "libcurl", OpenSSL: "libcrypto" };
  for (const m of cmake.matchAll(/find_package\((\w+)/g)) if (found[m[1]]) modules.push(found[m[1]]);
  return modules;
}

/** Every shared object the shell loads through those modules, with its dependencies. */
export function linkedLibraries(modules) {
  const names = [...new Set(run("pkg-config", ["--libs", ...modules]).split(/\s+/).filter((f) => f.startsWith("-l")).map((f) => f.slice(2)))];
  const cache = run("ldconfig", ["-p"]);
  const files = new Set();
  for (const name of names) {
    const m = new RegExp(`^\\s*lib${name.replace(/[+.]/g, "\\$&")}\\.so\\.[^ ]* \\(libc6,x86-64\\) => (\\S+)$`, "m").exec(cache);
    if (!m) continue;
    files.add(m[1]);
    for (const line of run("ldd", [m[1]]).split("\n")) {
      const dep = /=>\s+(\/\S+)/.exec(line);
      if (dep) files.add(dep[1]);
    }
  }
  return [...files];
}

function debianPackage(file) {
  const real = file.replace(/^\/lib\//, "/usr/lib/");
  for (const candidate of [real, file]) {
    const m = /^([^:]+)(?::\w+)?: /.exec(run("dpkg", ["-S", candidate]));
    if (m) return m[1];
  }
  return null;
}

function copyrightOf(pkg) {
  const file = `/usr/share/doc/${pkg}/copyright`;
  return existsSync(file) ? readFileSync(file, "utf8") : "";
}

function nativePackages(files, texts) {
  const byPackage = new Map();
  for (const file of files) {
    const pkg = debianPackage(file) ?? "(unpackaged)";
    const list = byPackage.get(pkg) ?? [];
    list.push(path.basename(file));
    byPackage.set(pkg, list);
  }
  return [...byPackage].sort(([a], [b]) => a.localeCompare(b)).map(([pkg, libs]) => {
    const copyright = copyrightOf(pkg);
    const licenses = [...new Set([...copyright.matchAll(/^License:\s*(.+)$/gm)].map((m) => m[1].trim()))];
    const license = licenses.join(", ") || "see copyright file";
    const holders = [...new Set([...copyright.matchAll(/^(?:Copyright:|\s{2,})\s*((?:\(c\)|©|\d{4}).+)$/gim)].map((m) => m[1].trim()))].slice(0, 5);
    const source = /^Source:\s*(\S+)/m.exec(copyright)?.[1] ?? run("dpkg-query", ["-W", "-f", "${Homepage}", pkg]).trim();
    const version = run("dpkg-query", ["-W", "-f", "${Version}", pkg]).trim();
    const body = copyright.replace(/^Format:.*\n/, "").trim();
    return { name: pkg, version, license, ref: texts.add(`/usr/share/doc/${pkg}/copyright`, body), copyright: holders, source, libraries: libs.sort() };
  });
}

export function buildNotices({ pageDir, shellDir, product = "NoteWisp", version = "" }) {
  const bodies = [];
  const seen = new Map();
  const texts = {
    add(title, body) {
      if (!body) return 0;
      const known = seen.get(body);
      if (known) return known;
      bodies.push({ title, body });
      seen.set(body, bodies.length);
      return bodies.length;
    },
  };
  const page = pagePackages(pageDir, texts);
  const native = nativePackages(linkedLibraries(shellModules(shellDir)), texts);
  const entry = (p) =>
    [
      `- ${p.name} ${p.version}`,
      `  许可：${p.license}${p.ref ? `（许可全文 [${p.ref}]）` : ""}`,
      ...(p.libraries ? [`  库文件：${p.libraries.join(", ")}`] : []),
      ...p.copyright.map((c) => `  ${c}`),
      ...(p.source ? [`  来源：${p.source}`] : []),
    ].join("\n");
  return [
    `${product} ${version} 第三方组件许可`,
    "",
    `${product} 使用了下列第三方组件，它们的版权归各自作者所有。同样的内容也可以在应用里的 设置 › 关于 › 开源许可 中查看。`,
    "",
    `## 页面组件（${page.length} 个）`,
    "",
    ...page.map(entry),
    "",
    `## 本机库（${native.length} 个）`,
    "",
    ...native.map(entry),
    "",
    `## 许可全文（${bodies.length} 份）`,
    "",
    ...bodies.map((t, i) => `### [${i + 1}] ${t.title}\n\n${t.body}\n`),
    `共 ${page.length} 个页面组件、${native.length} 个本机库、${bodies.length} 份许可全文。`,
    "",
  ].join("\n");
}
