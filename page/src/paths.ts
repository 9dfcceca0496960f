// Path helpers for the page. Documents can carry Windows forms (drive letters,
// UNC shares, "\\?\" long prefixes) written on other machines, so every helper
// accepts both separators; plain POSIX paths pass through unchanged.

const SEPARATORS = /[\\/]/;

/** The last non-empty piece of the path; the path itself when it has none. */
export function baseName(path: string): string {
  const pieces = path.split(SEPARATORS).filter((p) => p !== "");
  return pieces.length > 0 ? pieces[pieces.length - 1] : path;
}

/** The folder part of a path; a drive's root keeps its separator ("C:\"). */
export function dirName(path: string): string {
  const at = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (at < 0) return path;
  if (at === 0) return path[0];
  if (path[at - 1] === ":") return path.slice(0, at + 1);
  return path.slice(0, at);
}

/** Removes the "\\?\" long-path prefix; "\\?\UNC\server" becomes "\\server". */
export function stripLongPrefix(path: string): string {
  if (/^\\\\\?\\UNC\\/i.test(path)) return "\\\\" + path.slice(8);
  if (/^\\\\\?\\[a-z]:\\/i.test(path)) return path.slice(4);
  return path;
}

/**
 * The comparison key of a path. Windows paths compare case-insensitively;
 * POSIX paths keep their case. Trailing separators never count, so a root
 * ("/" or "C:\") has the key without its separator.
 */
export function pathKey(path: string): string {
  const stripped = stripLongPrefix(path);
  const key = stripped.replace(/\\/g, "/").replace(/\/+$/, "");
  return /^[a-z]:/i.test(key) || stripped.startsWith("\\\\") ? key.toLowerCase() : key;
}

/** Resolves "." and ".." pieces and repeated separators; "/" separators in the result. */
export function normalizePath(path: string): string {
  const slashed = stripLongPrefix(path).replace(/\\/g, "/");
  const unc = slashed.startsWith("//");
  const rooted = slashed.startsWith("/");
  // A share path never climbs above its server and share.
  const floor = unc ? 2 : 0;
  const kept: string[] = [];
  for (const piece of slashed.split("/")) {
    if (piece === "" || piece === ".") continue;
    if (piece === "..") {
      if (kept.length > floor) kept.pop();
      continue;
    }
    kept.push(piece);
  }
  const joined = kept.join("/");
  if (unc) return "//" + joined;
  return rooted ? "/" + joined : joined;
}

export function samePath(a: string | null | undefined, b: string | null | undefined): boolean {
  if (!a || !b) return false;
  return pathKey(a) === pathKey(b);
}

/** Strictly inside the folder: the folder itself is not under itself. */
export function isUnder(path: string, folder: string): boolean {
  return pathKey(path).startsWith(pathKey(folder) + "/");
}

/** The path relative to the folder with "/" separators, or the path unchanged when it lies elsewhere. */
export function relativeTo(path: string, folder: string): string {
  if (!isUnder(path, folder)) return path;
  const base = stripLongPrefix(folder).replace(/[\\/]+$/, "");
  return stripLongPrefix(path)
    .slice(base.length + 1)
    .replace(/\\/g, "/");
}

/**
 * Where `path` is after `from` was renamed to `to`: `to` itself, or the same
 * place beneath it when `from` was a folder; null when the rename left it alone.
 */
export function renamedPath(path: string | null | undefined, from: string, to: string): string | null {
  if (!path) return null;
  const source = stripLongPrefix(from);
  const target = stripLongPrefix(to);
  if (samePath(path, source)) return target;
  if (!isUnder(path, source)) return null;
  const separator = target.includes("\\") && !target.includes("/") ? "\\" : "/";
  return target.replace(/[\\/]+$/, "") + separator + relativeTo(path, source).split("/").join(separator);
}

/** [stem, ".ext"]; a leading dot (".gitignore") is part of the stem. */
export function splitExtension(name: string): [string, string] {
  const at = name.lastIndexOf(".");
  return at > 0 ? [name.slice(0, at), name.slice(at)] : [name, ""];
}

/** Hosts under which the shell serves the page itself and granted local files. */
export const SHELL_LOCAL_HOSTS: readonly string[] = ["localhost"];

/** An address on the network: http(s) or protocol-relative, not one of the shell's own hosts. */
export function isRemoteUrl(text: string, localHosts: readonly string[] = SHELL_LOCAL_HOSTS): boolean {
  const trimmed = text.trim();
  const lower = trimmed.toLowerCase();
  if (!(lower.startsWith("http://") || lower.startsWith("https://") || lower.startsWith("//"))) return false;
  let host: string;
  try {
    host = new URL(lower.startsWith("//") ? "http:" + trimmed : trimmed).hostname.toLowerCase();
  } catch {
    // Unparseable, so certainly not one of our hosts: treat it as remote.
    return true;
  }
  return !localHosts.some((h) => h.toLowerCase() === host);
}
