// The one-line summaries the settings dialog shows: the AI and voice state,
// the last update check, and the two site links derived from the program's
// web address.
import type { UpdateStatus } from "../bridge";
import { TEXT } from "./texts";

const two = (n: number) => String(n).padStart(2, "0");

/** When something happened, relative to now: minutes, then hours, then a date. */
export function relativeTime(then: number, now: number): string {
  const minutes = Math.round((now - then) / 60000);
  if (minutes < 1) return TEXT.justNow;
  if (minutes < 60) return `${minutes}${TEXT.minutesAgo}`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours}${TEXT.hoursAgo}`;
  const d = new Date(then);
  const year = d.getFullYear() === new Date(now).getFullYear() ? "" : `${d.getFullYear()}-`;
  return `${year}${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function updateLine(status: Partial<UpdateStatus> | null | undefined, now: number): string {
  if (!status) return "";
  const when = typeof status.lastChecked === "number" && status.lastChecked > 0 ? relativeTime(status.lastChecked, now) : "";
  if (status.lastError) return `${TEXT.lastCheckFailed}${when ? `（${when}）` : ""}${TEXT.failedColon}${status.lastError}`;
  if (when && status.availableVersion) return `${when}${TEXT.foundPrefix}${status.availableVersion}${TEXT.foundSuffix}`;
  if (when) return `${when}${TEXT.upToDate}`;
  return TEXT.neverChecked;
}

/** The base address's host as shown to the user: no scheme, nothing from the first "/". */
export function displayHost(baseUrl: string): string {
  return baseUrl.replace(/^https?:\/\//i, "").split("/")[0] ?? "";
}

const details = (model?: string, baseUrl?: string) =>
  (model ? ` · ${model}` : "") + (baseUrl ? ` · ${displayHost(baseUrl)}` : "");

export function aiStateText(status: { hasKey?: boolean; model?: string; baseUrl?: string }): string {
  return status.hasKey ? TEXT.configured + details(status.model, status.baseUrl) : TEXT.aiNone;
}

export function voiceStateText(status: { hasKey?: boolean; borrowed?: boolean; model?: string; baseUrl?: string }): string {
  if (status.borrowed) return TEXT.voiceBorrowed + details(status.model);
  if (status.hasKey) return TEXT.configured + details(status.model, status.baseUrl);
  return TEXT.voiceNone;
}

/** The program's page; its path names the product. */
export const SITE_ADDRESS = "https://notewisp.app/notewisp/";
const FALLBACK = {
  homepage: "https://github.com/notewisp/notewisp",
  changelog: "https://github.com/notewisp/notewisp/releases",
};
/** A site on this service is somebody else's page, never the program's own. */
const REFUSED_SERVICE = "github.io";

export function siteLinks(address: string): { homepage: string; changelog: string } {
  const text = address.trim();
  if (!text) return { ...FALLBACK };
  const url = new URL(text);
  const host = url.hostname.toLowerCase();
  const refused =
    url.protocol !== "https:" ||
    url.username !== "" ||
    url.password !== "" ||
    !/^\/(?:[a-z0-9][a-z0-9-]*\/)*$/.test(url.pathname) ||
    url.search !== "" ||
    url.hash !== "" ||
    // An empty "?" or "#" leaves no trace in search and hash.
    /[?#]/.test(text) ||
    host.includes(REFUSED_SERVICE) ||
    !host.includes(".") ||
    /\.(localhost|invalid|test)$/.test(host) ||
    /^[\d.]+$/.test(host);
  if (refused) throw new Error(TEXT.siteRefused);
  const homepage = url.pathname === "/" ? url.origin : url.origin + url.pathname;
  return { homepage, changelog: `${homepage.replace(/\/$/, "")}/guide.html#changelog` };
}
