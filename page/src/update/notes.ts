// Release notes arrive from the feed as free text. They are only ever split
// into lines and shown through textContent, so a feed can never inject markup.

export interface ReleaseNotes {
  summary: string | null;
  items: string[];
}

const VERSION_LABEL = /^v?\d+\.\d+\.\d+\s*[:：]/;
const BULLET = /^[-*•]\s+(.*)$/;

export function parseNotes(notes: unknown): ReleaseNotes {
  const result: ReleaseNotes = { summary: null, items: [] };
  if (typeof notes !== "string" || notes.trim() === "") return result;
  const lines = notes.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== "");
  lines.forEach((line, index) => {
    if (index === 0) {
      line = line.replace(VERSION_LABEL, "").trim();
      if (line === "") return;
    }
    const bullet = BULLET.exec(line);
    if (bullet) {
      const rest = bullet[1].trim();
      if (rest) result.items.push(rest);
    } else if (result.summary === null) {
      result.summary = line;
    } else {
      result.items.push(line);
    }
  });
  return result;
}
