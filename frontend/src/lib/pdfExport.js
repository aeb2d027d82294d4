// Export of the shown output as a PDF file.
export async function exportPdf() {}
