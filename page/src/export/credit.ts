// The line every exported document ends with.
export const exportCredit = "由NoteWisp导出";

export function exportCreditHtml(): string {
  return `<hr>\n<p class="export-credit">${exportCredit}</p>`;
}
