// The reader's worker: holds the tokens and pages of one document and answers
// the page's requests. Started from a blob URL (see reader.ts), so it is one
// self-contained classic script.

import { blockOffsets, createMarked } from "./markdown";
import { normalisedOffset } from "../markdown/line-breaks";
import { countMatches, countWords, LEAD_THRESHOLD, pageAt, paginate, renderLead, renderPage, type ReaderPage } from "./paging";
import { createTextAssembler, packHeadings, packPages } from "./transfer";
import { sourceHeadings } from "../source/text";

const WORD_SLICE_PAGES = 24;

const marked = createMarked();
let pages: ReaderPage[] = [];
let generation = 0;
/** Where (in the next text, as sent) the block to show first starts; 0 for the text's start. */
let placeAt = 0;

const incoming = createTextAssembler();

type Request =
  /** The next text opens at the block starting at this offset of it. */
  | { type: "place"; offset: number }
  | { type: "text"; text: string }
  | { type: "open"; text: string }
  /** The last slice of a text whose block offsets the mode switch wants (no pages are made). */
  | { type: "blocks"; id: number; text: string }
  | { type: "pages"; id: number; indices: number[] }
  | { type: "find"; id: number; query: string };

const post = (message: unknown, transfer: Transferable[] = []) => (self as unknown as Worker).postMessage(message, transfer);

/** The text's lines, without splitting it all at once. */
function* lines(text: string) {
  let from = 0;
  for (let end = text.indexOf("\n"); end >= 0; end = text.indexOf("\n", from)) {
    yield text.slice(from, end);
    from = end + 1;
  }
  yield text.slice(from);
}

function open(text: string) {
  const mine = ++generation;
  pages = [];
  const at = placeAt > 0 && placeAt < text.length ? normalisedOffset(text, placeAt) : 0;
  placeAt = 0;
  const lead = renderLead(text, marked, at);
  if (lead !== null) post({ type: "lead", html: lead });
  // Paging a long text takes a while (it is all parsed); the outline cannot wait for that. A scan of its
  // lines lists the headings as the text has them, soon replaced by the paged document's own.
  if (text.length > LEAD_THRESHOLD) post({ type: "outline", headings: sourceHeadings(lines(text)) });
  const paged = paginate(text, marked);
  pages = paged.pages;
  const headings = packHeadings(paged.headings);
  const figures = packPages(pages.map((p) => ({ offset: p.offset, height: p.height, note: p.note?.id, block: p.block })));
  // The page the text opens at comes along, so the first frame of the whole document can show that place.
  const page = at > 0 ? pageAt(pages, at) : 0;
  post(
    { type: "document", headings: headings.packed, first: renderPage(pages[page]!, marked), page, at, pages: figures.packed },
    [...headings.transfer, ...figures.transfer],
  );
  let words = 0;
  let next = 0;
  const tick = () => {
    if (mine !== generation) return;
    words += countWords(pages, next, next + WORD_SLICE_PAGES);
    next += WORD_SLICE_PAGES;
    if (next < pages.length) setTimeout(tick, 0);
    else post({ type: "words", count: words });
  };
  setTimeout(tick, 0);
}

self.onmessage = (event: MessageEvent<Request>) => {
  const message = event.data;
  const id = message.type === "open" || message.type === "text" || message.type === "place" ? undefined : message.id;
  try {
    if (message.type === "place") placeAt = message.offset;
    else if (message.type === "open" || message.type === "text") {
      const text = incoming.take(message);
      if (text !== null) open(text);
    }
    else if (message.type === "blocks") {
      post({ type: "blocks", id, offsets: blockOffsets(incoming.take({ type: "open", text: message.text })!, marked) });
    } else if (message.type === "pages") {
      const items = message.indices.filter((i) => pages[i]).map((i) => [i, renderPage(pages[i]!, marked)]);
      post({ type: "pages", id, items });
    } else if (message.type === "find") {
      post({ type: "find", id, counts: countMatches(pages, message.query) });
    }
  } catch (e) {
    post({ type: "error", id, message: e instanceof Error ? e.message : String(e) });
  }
};
