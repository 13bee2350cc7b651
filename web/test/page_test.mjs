// The page in headless chromium against the command-line tool: every image of the table goes
// through both, and every line, exit status and file must be the same. Also: no request after the
// page has loaded, the page from file:// and from a static host, keyboard-only use, drops of a
// folder and of two files, both ways of saving everything, a screenshot in each language, and
// the benchmark's figures (written to WORKDIR/bench.txt).
// Usage: node page_test.mjs PAGE N88CUT MKD88 WORKDIR NPM_DIR
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [pagePath, tool, mkd88, work, npm] = process.argv.slice(2).map((a) => path.resolve(a));
const require = createRequire(path.join(npm, "package.json"));
const puppeteer = require("puppeteer-core");
const { unzipSync } = require("fflate");

let passed = 0;
let failed = 0;
function check(name, ok, detail = "") {
  if (ok) ++passed;
  else { ++failed; console.log(`FAIL ${name}${detail ? `\n${detail}` : ""}`); }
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
let started = Date.now();
execFileSync(mkd88, ["chain", image("large-sparse.d88")]);
console.log(`large sparse image written in ${Date.now() - started} ms`);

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
];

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
  return { status: r.status, text: new TextDecoder("shift_jis").decode(fs.readFileSync(log)), files };
}

const browser = await puppeteer.launch({
  executablePath: process.env.N88CUT_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  protocolTimeout: 1200000,  // the 2 GiB case takes minutes, and a wait is one call
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-default-apps"],
});
const browserSession = await browser.target().createCDPSession();
const downloads = new Map();  // guid -> { name, done }
browserSession.on("Browser.downloadWillBegin", (e) => downloads.set(e.guid, { name: e.suggestedFilename }));
browserSession.on("Browser.downloadProgress", (e) => {
  if (e.state === "completed") downloads.get(e.guid).done = true;
});
let downloadDir = null;
async function downloadInto(dir) {
  fs.mkdirSync(dir, { recursive: true });
  downloadDir = dir;
  downloads.clear();
  await browserSession.send("Browser.setDownloadBehavior",
    { behavior: "allow", downloadPath: dir, eventsEnabled: true });
}
async function downloaded(count) {
  for (let i = 0; i < 600 && [...downloads.values()].filter((d) => d.done).length < count; ++i) {
    await new Promise((r) => setTimeout(r, 50));
  }
  const out = {};
  for (const d of downloads.values()) if (d.done) out[d.name] = fs.readFileSync(path.join(downloadDir, d.name));
  return out;
}

// A page, with every request it makes after loading counted.
async function open(url, { languages = ["en-US", "en"], before = null } = {}) {
  const page = await browser.newPage();
  page.requestsAfterLoad = [];
  let loaded = false;
  page.on("request", (r) => { if (loaded) page.requestsAfterLoad.push(r.url()); });
  page.on("pageerror", (e) => check("no script error", false, e.message));
  await page.evaluateOnNewDocument((langs) => {
    Object.defineProperty(navigator, "languages", { get: () => langs });
    Object.defineProperty(navigator, "language", { get: () => langs[0] });
  }, languages);
  if (before) await page.evaluateOnNewDocument(before);
  await page.goto(url, { waitUntil: "load" });
  loaded = true;
  await page.waitForFunction(() => document.getElementById("version").textContent !== "");
  return page;
}

const cuts = (page) => page.evaluate(() => n88cutPage.state.cuts);
async function finished(page, before) {
  await page.waitForFunction((n) => n88cutPage.state.cuts > n, { timeout: 600000, polling: 50 }, before);
}
async function choose(page, file, how = () => page.click("#choose")) {
  const before = await cuts(page);
  // Puppeteer turns the chooser's interception on as it starts waiting: give that a moment
  // before the click, which would otherwise open a chooser that nobody sees.
  const waiting = page.waitForFileChooser();
  await new Promise((r) => setTimeout(r, 200));
  await how();
  await (await waiting).accept([file]);
  await finished(page, before);
}
const shown = (page) => page.evaluate(() => ({
  text: document.getElementById("lines").textContent,
  status: n88cutPage.state.done.status,
  names: n88cutPage.state.files.map((f) => f.name),
  disks: !document.getElementById("disks").hidden,
  list: document.getElementById("list").textContent,
}));

// Saves each file with its own button and compares all with what the tool wrote.
async function compare(page, name, want, dir) {
  const got = await shown(page);
  check(`${name}: lines`, got.text === want.text, `page:\n${got.text}\ntool:\n${want.text}`);
  check(`${name}: exit status`, got.status === want.status, `page ${got.status}, tool ${want.status}`);
  check(`${name}: files`, got.names.join() === Object.keys(want.files).sort().join(),
        `page ${got.names}, tool ${Object.keys(want.files)}`);
  await downloadInto(dir);
  for (const button of await page.$$("#file-rows button")) await button.click();
  const saved = await downloaded(got.names.length);
  for (const [file, bytes] of Object.entries(want.files)) {
    check(`${name}: ${file} saved as the tool wrote it`, saved[file] && same(saved[file], bytes));
  }
  return got;
}

// The renderer's memory (all of chromium's processes) while a cut runs, sampled.
function rssOfBrowser() {
  const root = browser.process().pid;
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
  let peak = rssOfBrowser();
  const timer = setInterval(() => { peak = Math.max(peak, rssOfBrowser()); }, 100);
  await work();
  clearInterval(timer);
  return peak;
}

const pageUrl = pathToFileURL(pagePath).href;
const bench = [];

// The table, from file://, through the "choose a file" button.
{
  const page = await open(pageUrl);
  const version = await page.$eval("#version", (e) => e.textContent);
  const cliVersion = cli(["--version"]).text.trim();
  check("version as --version prints it", version === cliVersion, `${version} / ${cliVersion}`);
  let goodPeak = 0;
  for (const [name, file] of cases.filter(([name]) => only.test(name))) {
    const t0 = Date.now();
    const peak = await peakRss(() => choose(page, image(file)));
    const got = await compare(page, name, cli([image(file)]), path.join(work, "saved", name));
    if (name === "good disk") goodPeak = peak;
    if (name === "large sparse") {
      const memory = await page.evaluate(() => n88cutPage.state.done.memory);
      bench.push(`2 GiB chain in the page: ${Date.now() - t0} ms; WebAssembly memory after it ` +
                 `${memory} bytes (initial 16777216); chromium's peak RSS ${peak} KiB against ` +
                 `${goodPeak} KiB for the good disk (+${peak - goodPeak} KiB)`);
      check("the 2 GiB case leaves WebAssembly memory at its initial size", memory === 16777216, `${memory}`);
      // The tool itself grows by under 1 MiB here; reading the File by slices grew chromium by 1.5 GB.
      check("the 2 GiB case grows chromium's memory by less than 256 MiB", peak - goodPeak < 256 * 1024,
            `+${peak - goodPeak} KiB`);
    }
    const lists = got.disks;
    check(`${name}: disk choice offered only where the file holds several`,
          lists === (name === "multi-disk"));
    if (name === "multi-disk") {
      const want = cli(["--list", image(file)]);
      check("multi-disk: the list is --list's", got.list === want.text, `page:\n${got.list}\ntool:\n${want.text}`);
      const options = await page.$$eval("#disk option", (o) => o.map((e) => e.value).join());
      check("multi-disk: every disk offered", options === "0,1,2", options);
      await page.select("#disk", "1");
      const before = await cuts(page);
      await page.click("#cut-disk");
      await finished(page, before);
      await compare(page, "multi-disk, disk 1", cli(["--disk", "1", image(file)]), path.join(work, "saved", "disk 1"));
    }
  }

  // The benchmark: a cut of the 1.1 MB disk against reading its bytes, both in the worker.
  await choose(page, image("good.d88"));
  const times = await page.evaluate(async () => {
    const file = n88cutPage.state.file;
    const cut = [], read = [];
    for (let i = 0; i < 15; ++i) {
      cut.push((await n88cutPage.run(["IMAGE"], file)).milliseconds);
      read.push((await n88cutPage.run(null, file)).milliseconds);
    }
    const median = (a) => a.sort((x, y) => x - y)[a.length >> 1];
    return { cut: median(cut), read: median(read), size: file.size };
  });
  bench.unshift(`cut of the ${times.size}-byte disk in the page: ${times.cut.toFixed(2)} ms; ` +
                `reading its bytes there: ${times.read.toFixed(2)} ms; ratio ` +
                `${(times.cut / Math.max(times.read, 0.01)).toFixed(2)} (goal <= 2)`);
  bench.unshift(`page size: ${fs.statSync(pagePath).size} bytes (goal <= 307200)`);

  // Nothing the page can do asks the network: the policy refuses a request from the page.
  const refused = await page.evaluate(() => new Promise((resolve) => {
    document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective), { once: true });
    fetch("http://127.0.0.1:9/").catch(() => {});
  }));
  check("the page's policy refuses a request", refused === "connect-src", refused);
  check("no request after loading (file://)", page.requestsAfterLoad.length === 0,
        page.requestsAfterLoad.join("\n"));
  await page.close();
}

// A file changed on disk after it was chosen (say, before a disk of it is picked): the browser
// refuses every read of it, and the page says what the tool says of a file it cannot read.
{
  const page = await open(pageUrl);
  const changing = path.join(work, "changing.d88");
  fs.copyFileSync(image("good.d88"), changing);
  await choose(page, changing);
  const f = fs.openSync(changing, "r+");
  fs.writeSync(f, Buffer.from("!"), 0, 1, 930000);
  fs.closeSync(f);
  fs.utimesSync(changing, new Date(), new Date(Date.now() + 10000));
  const got = await page.evaluate(async () => {
    const lines = [];
    const done = await n88cutPage.run(["IMAGE"], n88cutPage.state.file, (e) => {
      if (e.type === "line") lines.push(e.text);
      if (e.type === "file") lines.push(`file ${e.name}`);
    });
    return { text: lines.join(""), status: done.status, failure: done.failure };
  });
  const want = cli([path.join(work, "no-such-file.d88")]);
  check("a file changed after it was chosen: the tool's words for a file it cannot read",
        got.text === want.text && got.status === want.status,
        `page ${got.status} ${got.failure || ""}\n${got.text}\ntool ${want.status}\n${want.text}`);
  await page.close();
}

// Another file chosen while a long cut runs: the page shows the new file's cut alone, even after
// the earlier one ends.
{
  const page = await open(pageUrl);
  await page.evaluate(() => {
    const input = Object.assign(document.createElement("input"), { type: "file", id: "two", multiple: true });
    document.body.append(input);
  });
  await (await page.$("#two")).uploadFile(image("large-sparse.d88"), image("good.d88"));
  await page.evaluate(async () => {
    const [long, good] = document.getElementById("two").files;
    const first = n88cutPage.cut(long);
    await new Promise((r) => setTimeout(r, 1000));
    await n88cutPage.cut(good);
    await first;
  });
  await compare(page, "a file chosen during a cut", cli([image("good.d88")]),
                path.join(work, "saved", "chosen-during"));
  await page.close();
}

// Drops: one file is cut, a folder and two files get a sentence.
{
  const page = await open(pageUrl);
  const session = await page.createCDPSession();
  const drop = async (files) => {
    const data = { items: [], files, dragOperationsMask: 1 };
    for (const type of ["dragEnter", "dragOver", "drop"]) {
      await session.send("Input.dispatchDragEvent", { type, x: 200, y: 200, data });
    }
  };
  const before = await cuts(page);
  await drop([image("good.d88")]);
  await finished(page, before);
  await compare(page, "dropped", cli([image("good.d88")]), path.join(work, "saved", "dropped"));
  const status = () => page.$eval("#status", (e) => e.textContent);
  await drop([images]);
  check("a folder dropped: a plain sentence", (await status()) === "That is a folder. Drop one D88 file instead.",
        await status());
  await drop([image("good.d88"), image("2d.d88")]);
  check("two files dropped: one at a time", (await status()).includes("one file at a time"), await status());
  await page.close();
}

// Saving everything: into a folder where the browser offers one, else as one ZIP.
{
  const want = cli([image("good.d88")]).files;
  const page = await open(pageUrl, { before: () => { delete window.showDirectoryPicker; } });
  await choose(page, image("good.d88"));
  check("without folders, one ZIP", (await page.$eval("#save-all", (e) => e.textContent)) === "Save all as one ZIP");
  await downloadInto(path.join(work, "saved", "zip"));
  await page.click("#save-all");
  const zip = Object.values(await downloaded(1))[0];
  const inside = zip ? unzipSync(new Uint8Array(zip)) : {};
  check("the ZIP holds the four files", Object.keys(inside).sort().join() === Object.keys(want).sort().join(),
        Object.keys(inside).join());
  for (const [name, bytes] of Object.entries(want)) check(`ZIP: ${name}`, inside[name] && same(inside[name], bytes));
  await page.close();

  const folder = await open(pageUrl, { before: () => {
    window.written = {};
    window.showDirectoryPicker = async () => ({
      name: "music",
      getFileHandle: async (name) => ({
        createWritable: async () => {
          const parts = [];
          return { write: async (d) => parts.push(...new Uint8Array(d)), close: async () => { window.written[name] = parts; } };
        },
      }),
    });
  } });
  await choose(folder, image("good.d88"));
  await folder.click("#save-all");
  await folder.waitForFunction(() => Object.keys(window.written).length === 4);
  const written = await folder.evaluate(() => window.written);
  for (const [name, bytes] of Object.entries(want)) {
    check(`folder: ${name}`, written[name] && same(written[name], bytes));
  }
  await folder.close();
}

// Keyboard only: Tab reaches "choose a file", Enter opens it, and Tab then Enter saves each file.
{
  const want = cli([image("good.d88")]);
  const page = await open(pageUrl);
  const focused = () => page.evaluate(() => {
    const e = document.activeElement;
    return { id: e.id, label: e.getAttribute("aria-label") || e.textContent,
             outline: getComputedStyle(e).outlineStyle };
  });
  let f = null;
  for (let i = 0; i < 10 && (f = await focused()).id !== "choose"; ++i) await page.keyboard.press("Tab");
  check("keyboard: Tab reaches 'choose a file'", f.id === "choose", JSON.stringify(f));
  check("keyboard: the focus is visible", f.outline !== "none", f.outline);
  await choose(page, image("good.d88"), () => page.keyboard.press("Enter"));
  await downloadInto(path.join(work, "saved", "keyboard"));
  const labels = [];
  for (let i = 0; i < 20 && labels.length < 4; ++i) {
    await page.keyboard.press("Tab");
    f = await focused();
    if (f.label.startsWith("Save ") && f.id !== "save-all") {
      labels.push(f.label);
      await page.keyboard.press("Enter");
    }
  }
  check("keyboard: every save button reached", labels.length === 4, labels.join(" / "));
  const saved = await downloaded(4);
  for (const [name, bytes] of Object.entries(want.files)) check(`keyboard: ${name}`, saved[name] && same(saved[name], bytes));
  await page.keyboard.press("Tab");
  check("keyboard: 'save all' reached", (await focused()).id === "save-all");
  check("screen readers hear which file a button saves", labels[0] === "Save DRIVER (2,560 bytes)", labels[0]);
  await page.close();
}

// Each language, with a screenshot for the README.
for (const [lang, languages] of [["en", ["en-US", "en"]], ["ja", ["ja-JP", "ja"]]]) {
  const page = await open(pageUrl, { languages });
  await page.setViewport({ width: 900, height: 900 });
  await choose(page, image("good.d88"));
  check(`${lang}: lang set`, (await page.evaluate(() => document.documentElement.lang)) === lang);
  await page.screenshot({ path: path.join(work, `screenshot-${lang}.png`), fullPage: true });
  await page.click("#language");
  check(`${lang}: the switch changes the language`,
        (await page.evaluate(() => document.documentElement.lang)) === (lang === "en" ? "ja" : "en"));
  await page.close();
}

// From a static host (here, loopback): the same page, the same cut, still no request after load.
{
  const html = fs.readFileSync(pagePath);
  let served = 0;
  const server = http.createServer((req, res) => {
    ++served;
    res.writeHead(req.url === "/n88cut.html" ? 200 : 404, { "content-type": "text/html; charset=utf-8" });
    res.end(req.url === "/n88cut.html" ? html : "");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const page = await open(`http://127.0.0.1:${server.address().port}/n88cut.html`);
  const loadedWith = served;
  await choose(page, image("good.d88"));
  await compare(page, "from a static host", cli([image("good.d88")]), path.join(work, "saved", "http"));
  check("no request after loading (http)", page.requestsAfterLoad.length === 0 && served === loadedWith,
        `${page.requestsAfterLoad.join("\n")} (server saw ${served - loadedWith} more)`);
  await page.close();
  server.close();
}

await browser.close();
fs.writeFileSync(path.join(work, "bench.txt"), bench.join("\n") + "\n");
console.log(bench.join("\n"));
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
