// What the page was given, as a list of files, and the folder each disk's cut goes into.

// The files of a drop, folders read through to the bottom where the browser lets a page walk one
// (webkitGetAsEntry). Each is { file, path }; path is the name within the folder dropped. The
// items are taken at once: the drop's list is emptied as soon as its handler returns.
// `folders` counts the folders met, so that a folder holding one file is still shown as a folder.
// `walking` is called as the first folder's walk begins, which on a slow share takes a while.
async function droppedFiles(transfer, walking = () => {}) {
  const taken = [...transfer.items].filter((item) => item.kind === "file").map((item) => {
    const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
    return entry && entry.isDirectory ? { entry } : { file: item.getAsFile() };
  }).filter((item) => item.entry || item.file);
  const out = { files: [], folders: 0 };
  for (const item of taken) {
    if (item.file) out.files.push({ file: item.file, path: item.file.name });
    else {
      if (!out.folders) walking();
      await walkFolder(item.entry, out);
    }
  }
  return out;
}

// Hidden files (a Mac's .DS_Store, ._ twins) are no disk anyone meant to drop.
async function walkFolder(folder, out) {
  ++out.folders;
  const reader = folder.createReader();
  for (;;) {
    // Given a batch at a time (Chromium: 100) until an empty one.
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (batch.length === 0) break;
    for (const entry of batch) {
      if (entry.name.startsWith(".")) continue;
      if (entry.isDirectory) await walkFolder(entry, out);
      else {
        const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
        out.files.push({ file, path: entry.fullPath.replace(/^\/+/, "") });
      }
    }
  }
}

// From a file input, with the path inside the folder where a whole folder was chosen (whose
// hidden files are skipped as a dropped folder's are).
const hiddenPath = (path) => path.split("/").some((part) => part.startsWith("."));
const chosenFiles = (list) => [...list]
  .map((file) => ({ file, path: file.webkitRelativePath || file.name }))
  .filter(({ file, path }) => !file.webkitRelativePath || !hiddenPath(path));

// Files in the order a person reads their names: disk2 before disk10.
const byPath = (a, b) => a.path.localeCompare(b.path, undefined, { numeric: true });

// Each file's folder name before " diskN": its name without the extension, safe as a folder and a
// ZIP path anywhere (no separator, control character or character Windows refuses, no leading dot
// that hides it), and unique even where the file systems that unpack it ignore case: a second
// GAME.d88 gets "GAME (2)". A folder's name may take 255 bytes where it is unpacked: the stem is
// cut to 200 bytes of UTF-8, between characters, leaving room for " diskN" and " (2)".
const stemBytes = 200;
function folderStems(names) {
  const taken = new Set();
  return names.map((name) => {
    const base = name.normalize("NFC").split("/").pop();
    const stem = (base.replace(/\.[^.]*$/, "") || base).replace(/[\x00-\x1f\x7f/\\:*?"<>|]/g, "_")
      .replace(/^\./, "_");
    let unique = utf8Cut(stem, stemBytes);
    for (let n = 2; taken.has(unique.toLowerCase()); ++n) {
      const suffix = ` (${n})`;
      unique = utf8Cut(stem, stemBytes - suffix.length) + suffix;
    }
    taken.add(unique.toLowerCase());
    return unique;
  });
}

// The longest start of `text` of whole characters within `limit` bytes of UTF-8.
function utf8Cut(text, limit) {
  const encoder = new TextEncoder();
  let used = 0;
  let end = 0;
  for (const c of text) {  // by code point: a pair of surrogates is one character
    used += encoder.encode(c).length;
    if (used > limit) break;
    end += c.length;
  }
  return text.slice(0, end);
}
const diskFolder = (stem, disk) => `${stem} disk${disk}`;
