// What only chromium lets a test do: direct the browser's own downloads, drop a folder, pretend
// to offer a folder to save into, lay the page out at a phone's width, and time a read of the
// file in the worker (the benchmark's floor). Run by page_test.mjs with its helpers.
import fs from "node:fs";
import path from "node:path";

export async function run({ browser, open, choose, cuts, finished, compare, cli, image, images, check, work,
                            pageUrl, httpUrl, bench, table, listings, listed, checkTable }) {
  const same = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
  const session = await browser.puppeteer.target().createCDPSession();
  const downloads = new Map();  // guid -> { name, done }
  session.on("Browser.downloadWillBegin", (e) => downloads.set(e.guid, { name: e.suggestedFilename }));
  session.on("Browser.downloadProgress", (e) => {
    if (e.state === "completed") downloads.get(e.guid).done = true;
  });
  let downloadDir = null;
  async function downloadInto(dir) {
    fs.mkdirSync(dir, { recursive: true });
    downloadDir = dir;
    downloads.clear();
    await session.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: dir, eventsEnabled: true });
  }
  async function downloaded(count) {
    for (let i = 0; i < 600 && [...downloads.values()].filter((d) => d.done).length < count; ++i) {
      await new Promise((r) => setTimeout(r, 50));
    }
    const out = {};
    for (const d of downloads.values()) if (d.done) out[d.name] = fs.readFileSync(path.join(downloadDir, d.name));
    return out;
  }

  // Keyboard only, with the browser's real downloads: Tab reaches "choose a file", Enter opens
  // it; after the cut the focus is on "save all", then Tab and Enter save each file.
  {
    const want = cli([image("good.d88")]);
    const opened = await browser.open(pageUrl);
    const page = opened.puppeteer;
    await page.waitForFunction(() => document.getElementById("version").textContent !== "");
    const focused = () => page.evaluate(() => {
      const e = document.activeElement;
      return { id: e.id, label: e.getAttribute("aria-label") || e.textContent,
               outline: getComputedStyle(e).outlineStyle };
    });
    let f = null;
    for (let i = 0; i < 10 && (f = await focused()).id !== "choose"; ++i) await page.keyboard.press("Tab");
    check("keyboard: Tab reaches 'choose a file'", f.id === "choose", JSON.stringify(f));
    check("keyboard: the focus is visible", f.outline !== "none", f.outline);
    const before = await cuts(opened);
    const waiting = page.waitForFileChooser();
    await new Promise((r) => setTimeout(r, 200));  // the chooser's interception starts as the wait does
    await page.keyboard.press("Enter");
    await (await waiting).accept([image("good.d88")]);
    await finished(opened, before);
    check("keyboard: after a cut the focus is on 'save all'", (await focused()).id === "save-all",
          JSON.stringify(await focused()));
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
    const files = await downloaded(4);
    for (const [name, bytes] of Object.entries(want.files)) check(`keyboard: ${name}`, files[name] && same(files[name], bytes));
    check("screen readers hear which file a button saves", labels[0] === "Save DRIVER (2,560 bytes)", labels[0]);
    await opened.close();
  }

  // A folder, dropped or chosen: every file in it and in the folders inside it is listed, hidden
  // ones aside. Chromium lets a page opened from a disk read no folder dropped: a sentence there
  // points to the folder button, which reads it.
  {
    const tree = path.join(work, "tree");
    fs.mkdirSync(path.join(tree, "sub"), { recursive: true });
    fs.copyFileSync(image("good.d88"), path.join(tree, "good.d88"));
    fs.copyFileSync(image("system-second.d88"), path.join(tree, "sub", "system-second.d88"));
    fs.copyFileSync(image("good.d88"), path.join(tree, ".hidden.d88"));
    const files = [path.join(tree, "good.d88"), path.join(tree, "sub", "system-second.d88")];
    const shownAs = (f) => path.relative(work, f);
    const dropFolder = async (opened) => {
      const cdp = await opened.puppeteer.createCDPSession();
      const data = { items: [], files: [tree], dragOperationsMask: 1 };
      for (const type of ["dragEnter", "dragOver", "drop"]) {
        await cdp.send("Input.dispatchDragEvent", { type, x: 200, y: 200, data });
      }
    };
    let opened = await open(httpUrl);
    let before = await listings(opened);
    await dropFolder(opened);
    await listed(opened, before);
    checkTable("a folder dropped", await table(opened), files, shownAs);
    await opened.close();

    opened = await open(pageUrl);
    await dropFolder(opened);
    let status = "";
    for (let i = 0; i < 50 && !status.startsWith("This"); ++i) {
      await new Promise((r) => setTimeout(r, 100));
      status = await opened.eval(() => document.getElementById("status").textContent);
    }
    check("a folder dropped on the page from a disk: a sentence pointing to the folder button",
          /^This browser did not let the page read the folder dropped \(.+\)\. Choose it with “Choose a folder…” instead\.$/
            .test(status), status);
    const button = await opened.eval(() => !document.getElementById("choose-folder").hidden);
    check("the folder button is offered where the browser has one", button);
    before = await listings(opened);
    await opened.upload("#folder", [tree]);
    await listed(opened, before);
    checkTable("a folder chosen", await table(opened), files, shownAs);
    await opened.close();
  }

  // Saving everything into a folder, where the browser offers one; a disk chosen among several
  // files, into a folder of its own inside it.
  {
    const want = cli([image("good.d88")]).files;
    const opened = await open(pageUrl, { before: () => {
      window.written = {};
      const folder = (inside) => ({
        name: "music",
        getDirectoryHandle: async (name) => folder(`${inside}${name}/`),
        getFileHandle: async (name) => ({
          createWritable: async () => {
            const parts = [];
            return { write: async (d) => parts.push(...new Uint8Array(d)),
                     close: async () => { window.written[inside + name] = parts; } };
          },
        }),
      });
      window.showDirectoryPicker = async () => folder("");
    } });
    await choose(opened, image("good.d88"));
    await opened.eval(() => document.getElementById("save-all").click());
    await opened.puppeteer.waitForFunction(() => Object.keys(window.written).length === 4);
    let written = await opened.eval(() => window.written);
    for (const [name, bytes] of Object.entries(want)) check(`folder: ${name}`, written[name] && same(written[name], bytes));

    const before = await listings(opened);
    await opened.upload("#file", [image("good.d88"), image("system-second.d88")]);
    await listed(opened, before);
    const cutsBefore = await cuts(opened);
    await opened.eval(() => {
      window.written = {};
      document.querySelector("#many-table tbody:last-of-type tr[data-disk='1'] input").click();
      document.getElementById("cut-chosen").click();
    });
    await finished(opened, cutsBefore);
    await opened.eval(() => document.getElementById("save-all").click());
    await opened.puppeteer.waitForFunction(() => Object.keys(window.written).length === 4);
    written = await opened.eval(() => window.written);
    const disk1 = cli(["--disk", "1", image("system-second.d88")]).files;
    check("folder, a disk among several: its own folder", Object.keys(written).sort().join() ===
          Object.keys(disk1).map((n) => `system-second disk1/${n}`).sort().join(), Object.keys(written).join());
    for (const [name, bytes] of Object.entries(disk1)) {
      check(`folder, a disk among several: ${name}`, same(written[`system-second disk1/${name}`] || [], bytes));
    }
    await opened.close();
  }

  // A phone's width in Japanese: no line of a heading or the file line starts with a character
  // that must not start one (small kana, the long vowel mark), and no size is split.
  {
    const opened = await open(pageUrl, { languages: ["ja-JP", "ja"] });
    await opened.puppeteer.setViewport({ width: 360, height: 800 });
    await choose(opened, image("system-second.d88"));
    const starts = await opened.eval(() => {
      const out = [];
      for (const element of document.querySelectorAll("h2, p, th, td, label, button")) {
        const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
        let lastTop = null;
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (let i = 0; i < node.length; ++i) {
            const range = document.createRange();
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            const rect = range.getClientRects()[0];
            if (!rect) continue;
            if (lastTop !== null && rect.top > lastTop + 2) out.push(node.data.slice(i, i + 4));
            lastTop = rect.top;
          }
        }
      }
      return out;
    });
    const bad = starts.filter((s) => /^[ぁぃぅぇぉっゃゅょァィゥェォッャュョー、。)）]/.test(s) || /^\d|^バイト|^MB/.test(s));
    check("ja at 360 px: no line starts with a small kana, a long vowel mark or a split size", bad.length === 0,
          bad.join(" / "));
    await opened.puppeteer.setViewport({ width: 900, height: 900 });
    await opened.close();
  }

  // A screenshot in each language for the README, and the switch between them.
  for (const [lang, languages] of [["en", ["en-US", "en"]], ["ja", ["ja-JP", "ja"]]]) {
    const opened = await open(pageUrl, { languages });
    await opened.puppeteer.setViewport({ width: 900, height: 900 });
    await choose(opened, image("good.d88"));
    await opened.screenshot(path.join(work, `screenshot-${lang}.png`));
    await opened.eval(() => document.getElementById("language").click());
    check(`${lang}: the switch changes the language`,
          (await opened.eval(() => document.documentElement.lang)) === (lang === "en" ? "ja" : "en"));
    await opened.close();
  }

  // The benchmark: a cut of the 1.1 MB disk against reading its bytes, both in the worker.
  {
    const opened = await open(pageUrl);
    await choose(opened, image("good.d88"));
    const times = await opened.eval(async () => {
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
    bench.unshift(`page size: ${fs.statSync(new URL(pageUrl)).size} bytes (goal <= 307200)`);
    await opened.close();
  }
}
