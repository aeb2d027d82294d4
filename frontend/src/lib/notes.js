// Saved notes: saving the shown output and opening a note.
export async function saveOutputAsNote() {}
