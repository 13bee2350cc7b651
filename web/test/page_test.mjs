// The page in one browser engine against the command-line tool: every image of the table goes
// through both, from file:// and from a loopback host, and every line, exit status and saved file
// must be the same. Also: no request after the page has loaded, drops of one file and of several,
// several files chosen (their disks against --list, the chosen disk's and every system disk's ZIP
// against --disk N), a file changed after it was chosen, a file chosen during a cut, cancelling,
// saving everything, the keyboard, and the benchmark's figures (written to WORKDIR/bench.txt). In
// chromium also: the browser's own downloads, a folder dropped and chosen, saving into a folder,
// and a screenshot per language.
// Usage: node page_test.mjs ENGINE PAGE N88CUT MKD88 WORKDIR NPM_DIR
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { launch } from "./browsers.mjs";

const engine = process.argv[2];
const [pagePath, tool, mkd88, work, npm] = process.argv.slice(3).map((a) => path.resolve(a));
const require = createRequire(path.join(npm, "package.json"));
const { unzipSync } = require("fflate");
const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

let passed = 0;
let failed = 0;
function check(name, ok, detail = "") {
  if (ok) ++passed;
  else { ++failed; console.log(`FAIL ${engine}: ${name}${detail ? `\n${detail}` : ""}`); }
  return ok;
}
const same = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;

// The images: the fixture builder's, and a few made here.
const images = path.join(work, "images");
execFileSync(mkd88, ["seeds", images]);
const image = (name) => path.join(images, name);
execFileSync(mkd88, ["demo", image("good.d88")]);
// Cut short inside MUS00's track: the other three areas are still cut.
fs.writeFileSync(image("truncated.d88"), fs.readFileSync(image("good.d88")).subarray(0, 936000));
fs.writeFileSync(image("empty.d88"), Buffer.alloc(0));
fs.writeFileSync(image("notes.txt"), "PC-8801 disks to back up:\n  SYSTEM\n  MUSIC 1\n");
let seed = 0x2545f491;
fs.writeFileSync(image("random.bin"), Buffer.from(Array.from({ length: 300000 }, () => {
  seed ^= seed << 13; seed ^= seed >>> 17; seed ^= seed << 5;
  return seed & 0xff;
})));
execFileSync(mkd88, ["chain", image("large-sparse.d88")]);
// Several files at once, and the folder name each system disk's cut is to go into: a copy of the
// demo disk named with spaces and Japanese, the three-disk file (its system disk second), files
// that hold no disk, a second "good.d88" (another image) whose folder must not be the first's,
// and a name with characters no folder may hold on Windows.
const severalDir = path.join(images, "several");
fs.mkdirSync(path.join(severalDir, "other"), { recursive: true });
fs.copyFileSync(image("good.d88"), path.join(severalDir, "ゲーム ディスク B.d88"));
fs.copyFileSync(image("system-second.d88"), path.join(severalDir, "other", "good.d88"));
fs.copyFileSync(image("truncated.d88"), path.join(severalDir, "a:b*c.d88"));
// A name of 244 bytes, whose folder with " disk0" after it would pass the 255 bytes a folder's
// name may take where the ZIP is unpacked; and a name that is all extension, whose folder would
// start with a dot and be hidden.
const longName = `${"ゲ".repeat(80)}.d88`;
fs.copyFileSync(image("good.d88"), path.join(severalDir, longName));
fs.copyFileSync(image("good.d88"), path.join(severalDir, ".d88"));
const several = [
  [image("good.d88"), "good"],
  [path.join(severalDir, "ゲーム ディスク B.d88"), "ゲーム ディスク B"],
  [image("system-second.d88"), "system-second"],
  [image("empty.d88"), null],
  [image("notes.txt"), null],
  [path.join(severalDir, "other", "good.d88"), "good (2)"],
  [path.join(severalDir, "a:b*c.d88"), "a_b_c"],
  [path.join(severalDir, longName), "ゲ".repeat(66)],  // 198 bytes: the last whole character within 200
  [path.join(severalDir, ".d88"), "_d88"],
];

const only = new RegExp(process.env.N88CUT_PAGE_CASES || "");  // to run some, while working on them
const cases = [
  ["good disk", "good.d88"],
  ["2D disk", "2d.d88"],
  ["no signature", "no-signature.d88"],
  ["one damaged area", "one-area-damaged.d88"],
  ["truncated", "truncated.d88"],
  ["empty", "empty.d88"],
  ["text file", "notes.txt"],
  ["random bytes", "random.bin"],
  ["multi-disk", "system-second.d88"],
  ["large sparse", "large-sparse.d88"],
].filter(([name]) => only.test(name));

// The tool as a person runs it, both streams in one log, in a folder of its own; its Shift_JIS
// read as the text it is.
let runs = 0;
function cli(args) {
  const dir = path.join(work, `cli-${++runs}`);
  fs.mkdirSync(dir);
  const log = `${dir}.log`;
  const fd = fs.openSync(log, "w");
  const r = spawnSync(tool, args, { cwd: dir, stdio: ["ignore", fd, fd], argv0: "n88cut" });
  fs.closeSync(fd);
  const files = {};
  for (const name of fs.readdirSync(dir)) files[name] = fs.readFileSync(path.join(dir, name));
  const raw = fs.readFileSync(log);
  return { status: r.status, text: new TextDecoder("shift_jis").decode(raw), raw, files };
}

const browser = await launch(engine, npm);

// Each Save, as the page hands it to the browser: the name and the bytes of the Blob behind the
// link it clicks. (The browser's own download is checked in chromium, which a test can direct.)
function captureSaves() {
  window.n88cutSaved = [];
  const blobs = new Map();
  const make = URL.createObjectURL;
  URL.createObjectURL = (blob) => { const url = make.call(URL, blob); blobs.set(url, blob); return url; };
  HTMLAnchorElement.prototype.click = function () {
    window.n88cutSaved.push({ name: this.download, blob: blobs.get(this.href) });
  };
}
async function saved(page) {
  const list = await page.eval(async () => {
    const out = [];
    for (const { name, blob } of window.n88cutSaved.splice(0)) {
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let text = "";
      for (const b of bytes) text += String.fromCharCode(b);
      out.push([name, btoa(text)]);
    }
    return out;
  });
  return Object.fromEntries(list.map(([name, b64]) => [name, Buffer.from(b64, "base64")]));
}

// A page, with its version line shown and its saves captured; from a server, its requests counted.
const versionShown = async () => {
  for (let i = 0; i < 400 && !document.getElementById("version").textContent; ++i) {
    await new Promise((r) => setTimeout(r, 25));
  }
};
async function open(url, options) {
  const page = await browser.open(url, { ...options, ready: versionShown });
  await page.eval(captureSaves);
  return page;
}

const cuts = (page) => page.eval(() => n88cutPage.state.cuts);
// Asked a short question at a time: a script the driver waited on for as long as a cut of the
// 2 GiB chain once never came back in Firefox. A cut that never ends fails here, saying so.
async function finished(page, before, seconds = 900) {
  const until = Date.now() + seconds * 1000;
  while (await cuts(page) <= before) {
    if (Date.now() > until) {
      const status = await page.eval(() => document.getElementById("status").textContent);
      throw new Error(`cut ${before + 1} did not end in ${seconds} s; the status line: ${status}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}
// Chooses files as a person does, through the page's file input; resolves when the cut is done.
async function choose(page, file) {
  const before = await cuts(page);
  await page.upload("#file", [file]);
  await finished(page, before);
}
const shown = (page) => page.eval(() => ({
  text: document.getElementById("lines").textContent,
  status: n88cutPage.state.done.status,
  statusLine: document.getElementById("status").textContent,
  names: n88cutPage.state.files.map((f) => f.name),
  disks: !document.getElementById("disks").hidden,
  list: document.getElementById("list").textContent,
  chosenDisk: document.getElementById("disk").value,
}));

// Saves each file with its own button and compares all with what the tool wrote.
async function compare(page, name, want) {
  const got = await shown(page);
  check(`${name}: lines`, got.text === want.text, `page:\n${got.text}\ntool:\n${want.text}`);
  check(`${name}: exit status`, got.status === want.status, `page ${got.status}, tool ${want.status}`);
  check(`${name}: files`, got.names.join() === Object.keys(want.files).sort().join(),
        `page ${got.names}, tool ${Object.keys(want.files)}`);
  await page.eval(() => document.querySelectorAll("#file-rows button").forEach((b) => b.click()));
  const files = await saved(page);
  for (const [file, bytes] of Object.entries(want.files)) {
    check(`${name}: ${file} saved as the tool wrote it`, files[file] && same(files[file], bytes));
  }
  return got;
}

// The disk table the page shows for several files: per file its name, each disk's cells (whether
// marked a system disk and chosen) and the lines that are not a disk's.
const table = (page) => page.eval(() => [...document.getElementById("many-table").tBodies].map((body) => ({
  path: body.querySelector("th").textContent,
  disks: [...body.rows].filter((r) => r.dataset.disk !== undefined).map((r) => ({
    cells: [...r.cells].filter((c) => c.tagName === "TD").map((c) => c.textContent.trim()),
    system: r.classList.contains("system"),
    chosen: r.querySelector("input[type=radio]").checked,
  })),
  notes: [...body.querySelectorAll("td.note")].map((c) => c.textContent),
})));
const listings = (page) => page.eval(() => n88cutPage.state.listings || 0);
async function listed(page, before, seconds = 300) {
  const until = Date.now() + seconds * 1000;
  while (await listings(page) <= before) {
    if (Date.now() > until) {
      const status = await page.eval(() => document.getElementById("status").textContent);
      throw new Error(`the files were not listed in ${seconds} s; the status line: ${status}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The table against the tool's `--list` of the same files, in the order the page shows them (two
// files of one name in the order they were given). Each disk line, taken apart as it reads, must
// be its row; anything else the tool says of the file (why it holds no disk) must be in its rows.
// The tool's groups come in the order of the files, each after a line naming it (in the bytes of
// its path, which here are UTF-8 in a Shift_JIS text: the group's place says which it is).
function checkTable(label, got, files, shownAs = (f) => path.basename(f)) {
  const blocks = cli(["--list", ...files]).text.replace(/\n$/, "").split("\n\n");
  check(`${label}: the tool names every file`, blocks.length === files.length, blocks.join("\n--\n"));
  const groups = new Map(files.map((f, i) => [f, (blocks[i] || "").split("\n").slice(1)]));
  const unclaimed = [...files];
  check(`${label}: a row group per file`, got.length === files.length, got.map((g) => g.path).join(" / "));
  for (const g of got) {
    const file = unclaimed.find((f) => shownAs(f) === g.path);
    if (!check(`${label}: ${g.path} is one of the files`, file !== undefined)) continue;
    unclaimed.splice(unclaimed.indexOf(file), 1);
    const want = { disks: [], notes: [] };
    for (const line of groups.get(file)) {
      const d = /^(\d+)  (\S+)  (.+?)  (\d+) bytes  (system disk|not a system disk)  "(.*)"$/.exec(line);
      if (!d) { want.notes.push(line); continue; }
      want.disks.push({ cells: [d[1], d[2], d[3], `${Number(d[4]).toLocaleString("en")} bytes`, d[6],
                                d[5] === "system disk" ? "yes" : "no"], system: d[5] === "system disk" });
    }
    const shownDisks = JSON.stringify(g.disks.map(({ cells, system }) => ({ cells, system })));
    check(`${label}: ${g.path}: its disks as --list says`, shownDisks === JSON.stringify(want.disks),
          `page ${shownDisks}\ntool ${JSON.stringify(want.disks)}`);
    check(`${label}: ${g.path}: the tool's other lines`, JSON.stringify(g.notes) === JSON.stringify(want.notes),
          `page ${JSON.stringify(g.notes)}\ntool ${JSON.stringify(want.notes)}`);
  }
}

// Every system disk of the files (as `--list --system` names them) cut by the tool into a folder
// of its own, under the name the page is to give it: { "FOLDER/DRIVER": bytes, ... }.
function systemCuts(files, stems) {
  const want = {};
  const raw = cli(["--list", "--system", ...files]).raw.toString("utf8");  // the names' own bytes
  for (const line of raw.split("\n").filter(Boolean)) {
    const [disk, file] = line.split("\t");
    for (const [name, bytes] of Object.entries(cli(["--disk", disk, file]).files)) {
      want[`${stems.get(file)} disk${disk}/${name}`] = bytes;
    }
  }
  return want;
}

function checkZip(label, zip, want) {
  const inside = zip ? unzipSync(new Uint8Array(zip)) : {};
  check(`${label}: the ZIP's paths`, Object.keys(inside).sort().join() === Object.keys(want).sort().join(),
        `page ${Object.keys(inside).sort().join(" | ")}\ntool ${Object.keys(want).sort().join(" | ")}`);
  for (const [name, bytes] of Object.entries(want)) check(`${label}: ${name}`, inside[name] && same(inside[name], bytes));
}

// Several files chosen at once: their disks in a table, the first system disk chosen; another
// disk chosen and cut, saved into a folder named after its file and number; then every system
// disk cut into one ZIP.
async function severalChosen(page, where) {
  const label = `${where} several files`;
  const files = several.map(([file]) => file);
  const stems = new Map(several);
  const before = await listings(page);
  await page.upload("#file", files);
  await listed(page, before);
  const got = await table(page);
  checkTable(label, got, files);
  const chosen = got.flatMap((g) => g.disks.filter((d) => d.chosen).map((d) => `${g.path} ${d.cells[0]}`));
  const firstSystem = got.flatMap((g) => g.disks.filter((d) => d.system).map((d) => `${g.path} ${d.cells[0]}`))[0];
  check(`${label}: the first system disk chosen`, chosen.length === 1 && chosen[0] === firstSystem,
        `${chosen} / ${firstSystem}`);

  // Disk 1 of system-second.d88, chosen by its radio button.
  let cutsBefore = await cuts(page);
  await page.eval(() => {
    const body = [...document.getElementById("many-table").tBodies]
      .find((b) => b.querySelector("th").textContent === "system-second.d88");
    body.querySelector("tr[data-disk='1'] input").click();
    document.getElementById("cut-chosen").click();
  });
  await finished(page, cutsBefore);
  const want = cli(["--disk", "1", image("system-second.d88")]);
  await compare(page, `${label}, a chosen disk`, want);
  // Saved into a folder named after the file and disk: here as a ZIP, in every engine.
  await page.eval(() => { n88cutPage.state.folderSave = false; document.getElementById("save-all").click(); });
  const zips = await saved(page);
  check(`${label}: the chosen disk's ZIP named after its file and disk`,
        Object.keys(zips).join() === "system-second disk1.zip", Object.keys(zips).join());
  checkZip(`${label}, a chosen disk`, zips["system-second disk1.zip"],
           Object.fromEntries(Object.entries(want.files).map(([n, b]) => [`system-second disk1/${n}`, b])));

  // A disk chosen while a cut runs, and chosen back: the buttons stay off until the cut ends, that
  // of the chosen disk as that of every system disk (the last, whose ZIP is checked below).
  for (const button of ["cut-chosen", "cut-system"]) {
    cutsBefore = await cuts(page);
    const during = await page.eval((button) => {
      const radios = [...document.querySelectorAll("#many-table input[type=radio]")];
      const was = radios.find((r) => r.checked);
      document.getElementById(button).click();
      radios.find((r) => r !== was).click();
      was.click();
      return ["cut-chosen", "cut-system"].filter((id) => !document.getElementById(id).disabled);
    }, button);
    check(`${label}: a disk chosen during a ${button}: no button turned on`, during.length === 0, during.join());
    await finished(page, cutsBefore);
    const off = await page.eval(() => ["cut-chosen", "cut-system"].filter((id) => document.getElementById(id).disabled));
    check(`${label}: after a ${button} the buttons are on again`, off.length === 0, off.join());
  }
  await page.eval(() => document.querySelector("#file-rows button").click());
  const all = await saved(page);
  check(`${label}: every system disk saved as one ZIP`, Object.keys(all).join() === "n88cut-system-disks.zip",
        Object.keys(all).join());
  checkZip(`${label}, every system disk`, all["n88cut-system-disks.zip"], systemCuts(files, stems));
}

// The browser's memory (every process under it), sampled while something runs.
function rssOf(root) {
  const parents = new Map();
  for (const pid of fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      parents.set(Number(pid), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch { /* gone */ }
  }
  let total = 0;
  for (const pid of parents.keys()) {
    let p = pid;
    while (p && p !== root) p = parents.get(p);
    if (p !== root) continue;
    try {
      total += Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
    } catch { /* gone */ }
  }
  return total;  // KiB
}
async function peakRss(work) {
  let peak = rssOf(browser.pid);
  const timer = setInterval(() => { peak = Math.max(peak, rssOf(browser.pid)); }, 100);
  await work();
  clearInterval(timer);
  return Math.max(peak, rssOf(browser.pid));
}

const bench = [];
const pageUrl = pathToFileURL(pagePath).href;
// The page from a static host (here, loopback), which counts what it is asked for.
const html = fs.readFileSync(pagePath);
let served = 0;
const servedUrls = [];
const server = http.createServer((req, res) => {
  ++served;
  servedUrls.push(req.url);
  res.writeHead(req.url === "/n88cut.html" ? 200 : 404, { "content-type": "text/html; charset=utf-8" });
  res.end(req.url === "/n88cut.html" ? html : "");
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const httpUrl = `http://127.0.0.1:${server.address().port}/n88cut.html`;

// The table, from each origin.
for (const [where, url] of [["file://", pageUrl], ["http", httpUrl]]) {
  const page = await open(url);
  const loadedWith = served;
  const version = await page.eval(() => document.getElementById("version").textContent);
  const cliVersion = cli(["--version"]).text.trim();
  check(`${where}: version as --version prints it`, version === cliVersion, `${version} / ${cliVersion}`);
  let goodPeak = 0;
  for (const [name, file] of cases) {
    const label = `${where} ${name}`;
    const t0 = Date.now();
    const peak = await peakRss(() => choose(page, image(file)));
    const got = await compare(page, label, cli([image(file)]));
    const done = await page.eval(() => n88cutPage.state.done);
    check(`${label}: no browser failure`, !done.unreadable && !done.failure, done.unreadable || done.failure);
    if (name === "good disk") goodPeak = peak;
    if (name === "large sparse") {
      const ms = Date.now() - t0;
      bench.push(`${engine} ${where}: 2 GiB chain in the page: ${ms} ms; WebAssembly memory after it ` +
                 `${done.memory} bytes (initial 16777216); peak RSS ${peak} KiB against ` +
                 `${goodPeak} KiB for the good disk (+${peak - goodPeak} KiB)`);
      check(`${label}: WebAssembly memory stays at its initial size`, done.memory === 16777216, `${done.memory}`);
      // The tool itself grows by under 1 MiB here; reading the File by slices grew chromium by 1.5 GB.
      check(`${label}: the browser grows by less than 256 MiB`, peak - goodPeak < 256 * 1024,
            `+${peak - goodPeak} KiB`);
      // Where the worker may not read the file (WebKit from a disk), the page reads for it: a block
      // at a time, not each of the reader's 16-byte reads, whose messages WebKit collected late.
      check(`${label}: the page is asked for fewer reads than the chain has records`,
            Number.isInteger(done.asked) && done.asked < 32768, `${done.asked}`);
      bench.push(`${engine} ${where}: reads the page made for the worker: ${done.asked}`);
      fs.writeFileSync(path.join(work, `chain-${where === "http" ? "http" : "file"}.ms`), `${ms}\n`);
    }
    check(`${label}: disk choice offered only where the file holds several`, got.disks === (name === "multi-disk"));
    if (name === "multi-disk") {
      const want = cli(["--list", image(file)]);
      check(`${label}: the list is --list's`, got.list === want.text, `page:\n${got.list}\ntool:\n${want.text}`);
      const options = await page.eval(() => [...document.querySelectorAll("#disk option")].map((e) => e.value).join());
      check(`${label}: every disk offered`, options === "0,1,2", options);
      // Disk 0 was refused; the first system disk is the one offered, whatever a disk is named.
      check(`${label}: the system disk chosen to start with`, got.chosenDisk === "1", got.chosenDisk);
      const crafted = path.join(work, "named-system-disk.d88");
      const bytes = fs.readFileSync(image(file));
      bytes.write('  system disk  "', 0, "latin1");  // disk 0's 16-byte name, as --list quotes it
      fs.writeFileSync(crafted, bytes);
      await choose(page, crafted);
      const chosen = await page.eval(() => document.getElementById("disk").value);
      check(`${label}: a disk named like the list's verdict is not taken for a system disk`, chosen === "1", chosen);
      await choose(page, image(file));
      const before = await cuts(page);
      await page.eval(() => document.getElementById("cut-disk").click());
      await finished(page, before);
      await compare(page, `${label}, disk 1`, cli(["--disk", "1", image(file)]));
    }
  }
  if (only.test("several files")) await severalChosen(page, where);
  const asked = await page.eval(() => performance.getEntriesByType("resource").map((e) => e.name));
  check(`${where}: no request after loading`, asked.length === 0 && served === loadedWith,
        `${asked.join("\n")} (server saw ${served - loadedWith} more)`);
  // Firefox asked for /favicon.ico on every load, which the policy refused with an error.
  const refused = await page.eval(() => window.n88cutRefused || []);
  check(`${where}: the page's policy had nothing to refuse`, refused.length === 0, refused.join("\n"));
  check(`${where}: nothing but the page asked of the server`, servedUrls.every((u) => u === "/n88cut.html"),
        servedUrls.join(" "));
  await page.close();
}

// Everything from here on is the same from either origin: it runs from file://, where the page
// does the most for the worker.
{
  const page = await open(pageUrl);
  // Nothing the page can do asks the network: the policy refuses a request from the page.
  const refused = await page.eval(() => new Promise((resolve) => {
    document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective), { once: true });
    fetch("http://127.0.0.1:9/").catch(() => {});
  }));
  check("the page's policy refuses a request", /^connect-src/.test(refused), refused);

  // Drops, synthetic where the driver cannot drag: one file is cut, two get a sentence.
  await page.eval(() => {
    const input = Object.assign(document.createElement("input"), { type: "file", id: "dropped", multiple: true });
    input.hidden = true;
    document.body.append(input);
  });
  const drop = (files) => page.eval(async () => {
    const transfer = new DataTransfer();
    for (const f of document.getElementById("dropped").files) transfer.items.add(f);
    for (const type of ["dragenter", "dragover", "drop"]) {
      document.body.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }
  });
  let before = await cuts(page);
  await page.upload("#dropped", [image("good.d88")]);
  await drop();
  await finished(page, before);
  await compare(page, "dropped", cli([image("good.d88")]));
  // A button to choose a whole folder, exactly where the browser lets a file input take one.
  const folderButton = await page.eval(() => ({
    shown: !document.getElementById("choose-folder").hidden,
    offered: "webkitdirectory" in document.createElement("input"),
  }));
  check("a folder button where the browser can choose a folder", folderButton.offered === folderButton.shown,
        JSON.stringify(folderButton));
  // Several dropped: listed, as chosen ones are.
  const droppedTwo = [image("2d.d88"), image("system-second.d88")];
  before = await listings(page);
  // WebDriver adds files to a multiple input's: the one dropped before goes first.
  await page.eval(() => { document.getElementById("dropped").value = ""; });
  await page.upload("#dropped", droppedTwo);
  await drop();
  await listed(page, before);
  checkTable("two files dropped", await table(page), droppedTwo);

  // A folder that takes its time to walk (as on a network share), and a file chosen meanwhile:
  // the file chosen last is what the page shows, not the folder once its walk ends. The folder is
  // the browser's entry API answering slowly, in every engine alike: each of the two items
  // dropped, a folder read in two batches a second apart, is walked in four seconds.
  before = await cuts(page);
  await page.eval(() => {
    const file = document.getElementById("dropped").files[0];
    window.n88cutEntry = DataTransferItem.prototype.webkitGetAsEntry;
    const late = { isDirectory: false, name: "late.d88", fullPath: "/slow/late.d88", file: (ok) => ok(file) };
    DataTransferItem.prototype.webkitGetAsEntry = () => ({ isDirectory: true, createReader: () => {
      const batches = [[late, late], []];
      return { readEntries: (ok) => setTimeout(() => ok(batches.shift()), 1000) };
    } });
  });
  await drop();
  const dropAt = Date.now();
  await new Promise((r) => setTimeout(r, 500));
  const walking = await page.eval(() => document.getElementById("status").textContent);
  check("a folder being walked: the status line says so", walking === "Reading the folder…", walking);
  await page.upload("#file", [image("good.d88")]);
  await finished(page, before);
  await new Promise((r) => setTimeout(r, Math.max(0, dropAt + 7000 - Date.now())));
  await page.eval(() => { DataTransferItem.prototype.webkitGetAsEntry = window.n88cutEntry; });
  const afterSlow = await page.eval(() => ({ many: !document.getElementById("many").hidden,
                                              status: document.getElementById("status").textContent }));
  check("a folder still being walked when a file is chosen: the file chosen stays", !afterSlow.many &&
        afterSlow.status === "All four files were cut (exit status 0).", JSON.stringify(afterSlow));

  // Many files: the table grows by a file's rows as each is read. Redrawn whole each time, it
  // took a thousand files 106 s to list where the tool took 10 s.
  const many = path.join(images, "many");
  fs.mkdirSync(many);
  const manyFiles = Array.from({ length: 30 }, (_, i) => path.join(many, `disk${i + 1}.d88`));
  for (const file of manyFiles) fs.linkSync(image("2d.d88"), file);
  before = await listings(page);
  await page.eval(() => {
    window.n88cutGroups = 0;
    new MutationObserver((records) => {
      for (const r of records) window.n88cutGroups += [...r.addedNodes].filter((n) => n.tagName === "TBODY").length;
    }).observe(document.getElementById("many-table"), { childList: true });
  });
  await page.upload("#file", manyFiles);
  await listed(page, before);
  const groups = await page.eval(() => window.n88cutGroups);
  check("many files: the table is not redrawn whole after each file read", groups <= 4 * manyFiles.length,
        `${groups} row groups drawn for ${manyFiles.length} files`);

  // Cancel while several files are listed (here as the third of four begins, as a person does once
  // a slow one shows its progress): the two read stay usable, the two not read say so.
  {
    const files = [image("2d.d88"), image("good.d88"), image("large-sparse.d88"), image("system-second.d88")];
    await page.eval(() => {
      const observer = new MutationObserver(() => {
        if (!/\(3 of 4\)/.test(document.getElementById("status").textContent)) return;
        observer.disconnect();
        document.getElementById("cancel").click();
      });
      observer.observe(document.getElementById("status"), { childList: true, subtree: true, characterData: true });
    });
    await page.upload("#file", files);
    let status = "";
    for (let i = 0; i < 100 && !status.startsWith("Cancelled"); ++i) {
      await new Promise((r) => setTimeout(r, 50));
      status = await page.eval(() => document.getElementById("status").textContent);
    }
    check("a listing cancelled: the status line says how far it got",
          status === "Cancelled: 2 of 4 files were read (system disks among them: 1); the rest were not.", status);
    const got = await table(page);
    checkTable("a listing cancelled, the files read", got.slice(0, 2), files.slice(0, 2));
    const notRead = got.slice(2).map((g) => `${g.path}: ${g.disks.length} disks, ${JSON.stringify(g.notes)}`);
    check("a listing cancelled: the files not read say so", JSON.stringify(notRead) === JSON.stringify(
      files.slice(2).map((f) => `${path.basename(f)}: 0 disks, ["Not read: the listing was cancelled."]`)),
          notRead.join("\n"));
    const off = await page.eval(() => ["cut-chosen", "cut-system"].filter((id) => document.getElementById(id).disabled));
    check("a listing cancelled: the disks read can be cut", off.length === 0, off.join());
    if (off.length === 0) {
      before = await cuts(page);
      await page.eval(() => document.getElementById("cut-system").click());
      await finished(page, before);
      await page.eval(() => document.querySelector("#file-rows button").click());
      const zip = (await saved(page))["n88cut-system-disks.zip"];
      checkZip("a listing cancelled, then every system disk cut", zip,
               systemCuts(files.slice(0, 2), new Map([[files[0], "2d"], [files[1], "good"]])));
    }
  }

  // Each file's folder name: within 200 bytes of UTF-8 (a folder may take 255 where the ZIP is
  // unpacked; " diskN" follows), cut between characters, still one of its own, never hidden.
  {
    const names = ["a".repeat(250) + ".d88", "a".repeat(200) + "b.d88", "A".repeat(201) + ".d88",
                   "x" + "😀".repeat(60) + ".d88", "あ".repeat(70) + "い.d88", "あ".repeat(70) + "う.d88",
                   ".d88", ".hidden.d88", "..d88", "dir/.d88"];
    const stems = await page.eval((names) => folderStems(names), names);
    const utf8 = (s) => Buffer.byteLength(s, "utf8");
    const rows = names.map((name, i) => {
      const stem = stems[i];
      const whole = Buffer.from(stem, "utf8").toString("utf8") === stem;  // no half of a pair
      return `${name} -> ${stem} (${utf8(stem)} bytes)` +
        (utf8(stem) > 200 ? " too long" : "") + (!whole ? " cut inside a character" : "") +
        (stem.startsWith(".") ? " hidden" : "") + (stem === "" ? " empty" : "") +
        (stems.findIndex((s) => s.toLowerCase() === stem.toLowerCase()) !== i ? " taken" : "");
    });
    const bad = rows.filter((r) => / (too long|cut inside a character|hidden|empty|taken)$/.test(r));
    check("folder names: short enough, whole characters, unique, not hidden", bad.length === 0, rows.join("\n"));
  }

  // Save all: one ZIP where the browser offers no folder (every engine but chromium). After a cut
  // the keyboard is on "Save all": Enter saves everything (Firefox's downloads panel took the
  // focus from the first of four Saves, and Enter on the next did nothing).
  const want = cli([image("good.d88")]).files;
  const folders = await page.eval(() => n88cutPage.state.folderSave);
  if (!folders) {
    await choose(page, image("good.d88"));
    const focus = await page.eval(() => document.activeElement.id);
    check("after a cut the keyboard is on 'save all'", focus === "save-all", focus);
    await page.press("Enter");
    const zip = Object.values(await saved(page))[0];
    const inside = zip ? unzipSync(new Uint8Array(zip)) : {};
    check("the ZIP holds the four files", Object.keys(inside).sort().join() === Object.keys(want).sort().join(),
          Object.keys(inside).join());
    for (const [name, bytes] of Object.entries(want)) check(`ZIP: ${name}`, inside[name] && same(inside[name], bytes));
  }

  // A file changed on disk after it was chosen: the browser refuses every read of it. The tool
  // says what it says of a file it cannot read, and the page says it was the browser.
  const changing = path.join(work, "changing.d88");
  fs.copyFileSync(image("good.d88"), changing);
  await choose(page, changing);
  const f = fs.openSync(changing, "r+");
  fs.writeSync(f, Buffer.from("!"), 0, 1, 930000);
  fs.closeSync(f);
  fs.utimesSync(changing, new Date(), new Date(Date.now() + 10000));
  before = await cuts(page);
  await page.eval(() => { n88cutPage.cut(n88cutPage.state.file); });
  await finished(page, before);
  const got = await shown(page);
  const done = await page.eval(() => n88cutPage.state.done);
  if (done.unreadable) {
    const want = cli([path.join(work, "no-such-file.d88")]);
    check("a file changed after it was chosen: the tool's words for a file it cannot read",
          got.text === want.text && got.status === want.status,
          `page ${got.status}\n${got.text}\ntool ${want.status}\n${want.text}`);
    check("a file changed after it was chosen: the page says the browser could not read it",
          got.statusLine.startsWith("This browser could not read changing.d88 (") &&
          got.statusLine.includes("choose it again"), got.statusLine);
  } else {  // Firefox reads the file as it is now
    await compare(page, "a file changed after it was chosen, read as it is now", cli([changing]));
  }
  // Once a read of it has failed, the next still fails for the browser's own reason: a failed
  // read kept the stream's buffer, and every later read said it was detached.
  const reasons = await page.eval(async () => {
    const stream = new ImageStream(n88cutPage.state.file);
    window.n88cutStream = stream;  // reachable while its reads are pending
    const out = [];
    for (const at of [0, 930000, 16]) {
      try { await stream.read(at, (done) => new Uint8Array(16).subarray(done), 16); out.push("read"); }
      catch (error) { out.push(`${error.name}: ${error.message}`); }
    }
    return out;
  });
  check("a stream whose read failed fails again for the browser's reason", !reasons.some((r) => /detached/i.test(r)),
        reasons.join(" / "));

  // Another file chosen while a long cut runs: the page shows the new file's cut alone, even after
  // the earlier one ends.
  await page.upload("#dropped", [image("large-sparse.d88"), image("good.d88")]);
  await page.eval(async () => {
    const files = [...document.getElementById("dropped").files];
    const long = files.find((f) => f.name === "large-sparse.d88");
    const good = files.find((f) => f.name === "good.d88");
    const first = n88cutPage.cut(long);
    await new Promise((r) => setTimeout(r, 1000));
    await n88cutPage.cut(good);
    await first;
  });
  await compare(page, "a file chosen during a cut", cli([image("good.d88")]));

  // A long cut shows how far it has read, and Cancel stops it: no files, a sentence, and the
  // next cut runs as ever.
  const progress = await page.eval(async () => {
    const long = [...document.getElementById("dropped").files].find((f) => f.name === "large-sparse.d88");
    const cut = n88cutPage.cut(long);
    const seen = [];
    for (let i = 0; i < 100 && seen.length < 2; ++i) {
      await new Promise((r) => setTimeout(r, 100));
      const bar = document.getElementById("progress-bar");
      if (!document.getElementById("progress").hidden && bar.value > (seen[seen.length - 1] || 0)) seen.push(bar.value);
    }
    const text = document.getElementById("progress-text").textContent;
    document.getElementById("cancel").click();
    const done = await cut;
    return { seen, text, cancelled: done.cancelled, status: document.getElementById("status").textContent,
             files: n88cutPage.state.files.length, hidden: document.getElementById("progress").hidden };
  });
  check("a long cut shows its progress, rising", progress.seen.length === 2, JSON.stringify(progress));
  check("progress names the file and its size", /^Reading large-sparse\.d88: [\d,]+ MB of 2,048 MB$/.test(progress.text),
        progress.text);
  check("Cancel stops the cut and says so", progress.cancelled === true && progress.files === 0 && progress.hidden &&
        progress.status === "Cancelled: nothing was cut from large-sparse.d88.", JSON.stringify(progress));
  await choose(page, image("good.d88"));
  await compare(page, "a cut after a cancel", cli([image("good.d88")]));
  await page.close();
}

// What axe-core finds wrong with the page as it stands: "id (impact): targets" each.
async function axe(page) {
  await page.inject(axeSource);
  return page.eval(async () => (await window.axe.run(document)).violations.map((v) =>
    `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`));
}

// The page's own sentences, in each language, as a person reads them: what the status line says
// after a cut that ends well and after one that does not, in words a browser user knows; what the
// disk list says of the disk read first, true whether that disk was cut or refused, and still true
// once another disk is cut.
const sentences = {
  en: {
    done0: "All four files were cut (exit status 0).",
    done1: "Something went wrong (exit status 1): what n88cut says below tells what.",
    disksHint: "This file holds several disks. A file chosen is read from its first disk (disk 0); " +
      "to cut another, choose it here. The list is what n88cut --list prints.",
  },
  ja: {
    done0: "4つのファイルを切り出しました（終了ステータス0）。",
    done1: "エラーがありました（終了ステータス1）。理由は下の「n88cutの出力」で確かめてください。",
    disksHint: "このファイルには複数のディスクが入っています。ファイルを選んだときに読むのは最初のディスク" +
      "（0番）です。ほかのディスクから切り出すときは、ここで番号を選んでください。" +
      "一覧は「n88cut --list」の出力です。",
  },
};
// The page's texts on screen, each of its own: not the tool's lines, list or version.
const pageTexts = (page) => page.eval(() =>
  [...document.querySelectorAll("[data-t], #status, #image, #save-all, #file-rows button")]
    .map((e) => `${e.textContent}\n${e.getAttribute("aria-label") || ""}`).join("\n"));

// Each language: nothing axe-core finds wrong before a cut, after one with files and after one
// with a disk list; the status line points down at the tool's lines, which follow it.
for (const [lang, languages, below] of [["en", ["en-US", "en"], "below"], ["ja", ["ja-JP", "ja"], "下の"]]) {
  const page = await open(pageUrl, { languages });
  let found = await axe(page);
  check(`${lang}: axe finds nothing before a cut`, found.length === 0, found.join("\n"));
  for (const file of ["good.d88", "system-second.d88"]) {
    await choose(page, image(file));
    found = await axe(page);
    check(`${lang}: axe finds nothing after a cut of ${file}`, found.length === 0, found.join("\n"));
  }
  // system-second.d88: disk 0 refused, then disk 1 cut.
  const hint = () => page.eval(() => document.querySelector("[data-t=disksHint]").textContent);
  const status = () => page.eval(() => document.getElementById("status").textContent);
  const words = sentences[lang];
  check(`${lang}: after disk 0 is refused, its status line`, await status() === words.done1, await status());
  check(`${lang}: after disk 0 is refused, the disk list's sentence`, await hint() === words.disksHint, await hint());
  let before = await cuts(page);
  await page.eval(() => { document.getElementById("disk").value = "1"; document.getElementById("cut-disk").click(); });
  await finished(page, before);
  check(`${lang}: after disk 1 is cut, its status line`, await status() === words.done0, await status());
  check(`${lang}: after disk 1 is cut, the disk list's sentence`, await hint() === words.disksHint, await hint());
  if (lang === "ja") {  // full-width parentheses, and no space between Japanese and a Latin word
    const texts = await pageTexts(page);
    const cjk = "[\\u3000-\\u30ff\\u4e00-\\u9fff\\uff00-\\uffef]";
    const spaced = new RegExp(`${cjk} [!-~]|[!-~] ${cjk}`).exec(texts);
    check("ja: the page's texts have no half-width parentheses", !/[()]/.test(texts), texts);
    check("ja: the page's texts put no space between Japanese and a Latin word", !spaced, spaced && spaced[0]);
  }
  // Several files: the table and its choices, then every system disk cut.
  before = await listings(page);
  await page.upload("#file", several.map(([file]) => file));
  await listed(page, before);
  found = await axe(page);
  check(`${lang}: axe finds nothing with several files listed`, found.length === 0, found.join("\n"));
  before = await cuts(page);
  await page.eval(() => document.getElementById("cut-system").click());
  await finished(page, before);
  found = await axe(page);
  check(`${lang}: axe finds nothing after every system disk is cut`, found.length === 0, found.join("\n"));
  await choose(page, image("2d.d88"));
  const got = await page.eval(() => ({
    lang: document.documentElement.lang,
    status: document.getElementById("status").textContent,
    statusFirst: !!(document.getElementById("status").compareDocumentPosition(document.getElementById("lines")) &
                    Node.DOCUMENT_POSITION_FOLLOWING),
  }));
  check(`${lang}: lang set`, got.lang === lang, got.lang);
  check(`${lang}: status after a refusal points to the lines below it`, got.status.includes(below) && got.statusFirst,
        got.status);
  await page.close();
}

if (engine === "chromium") await import("./chromium_only.mjs").then((m) => m.run({
  browser, open, choose, cuts, finished, compare, saved, cli, image, images, check, work, pageUrl, httpUrl, bench,
  table, listings, listed, checkTable,
}));

await browser.close();
server.close();
fs.writeFileSync(path.join(work, "bench.txt"), bench.join("\n") + "\n");
console.log(bench.join("\n"));
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
