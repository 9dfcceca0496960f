// How the page words and logs failures.

/** The shell fails with plain strings; anything else is shown by its message. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message || e.name;
  return String(e);
}

/** A rejection handler for work whose failure only needs to be on record. */
export const report = (what: string) => (e: unknown) => console.error(what, e);
