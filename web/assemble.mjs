// Puts the page together as one file: the style, the page's script with fflate (and its licence),
// the stream reader and the file list before it, and the worker's script (emscripten's glue, the
// WebAssembly as base64, the stream reader, worker.js) as text the page starts the worker from.
// The Content-Security-Policy names the two inline scripts and the style by hash and allows no
// request of any kind.
// Usage: node assemble.mjs WEB_DIR n88cut.js n88cut.wasm FFLATE_DIR OUT.html
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [web, glue, wasm, fflate, out] = process.argv.slice(2);
const read = (path) => readFileSync(path, "utf8");
const hash = (text) => `'sha256-${createHash("sha256").update(text, "utf8").digest("base64")}'`;

const version = JSON.parse(read(join(fflate, "package.json"))).version;
const script = `/*! fflate ${version}\n${read(join(fflate, "LICENSE")).trim()}\n*/\n` +
  `${read(join(fflate, "umd/index.js")).trim()}\n${read(join(web, "stream.js"))}\n` +
  `${read(join(web, "files.js"))}\n${read(join(web, "page.js"))}`;
const workerSource = `${read(glue)}\nconst N88CUT_WASM = "${readFileSync(wasm).toString("base64")}";\n` +
  `${read(join(web, "stream.js"))}\n${read(join(web, "worker.js"))}`;
const css = read(join(web, "page.css"));
for (const [name, text] of [["page script", script], ["worker", workerSource]]) {
  if (/<\/script|<!--/i.test(text)) throw new Error(`${name}: holds text that would end its <script>`);
}

const csp = [
  "default-src 'none'",
  `script-src ${hash(script)} 'wasm-unsafe-eval'`,
  "worker-src blob:",
  `style-src ${hash(css)}`,
  "connect-src 'none'",
  // The page's empty icon, given inline: without one Firefox asks a server for /favicon.ico on
  // every load, which the policy then refuses with an error.
  "img-src data:",
  "font-src 'none'",
  "media-src 'none'",
  "object-src 'none'",
  "frame-src 'none'",
  "form-action 'none'",
  "base-uri 'none'",
].join("; ");

const fill = { "@CSP@": csp, "@CSS@": css, "@SCRIPT@": script, "@WORKER@": workerSource };
writeFileSync(out, read(join(web, "page.html")).replace(/@(CSP|CSS|SCRIPT|WORKER)@/g, (m) => fill[m]));
