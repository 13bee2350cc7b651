// The page: takes one file, has the worker run the tool on it, shows what the tool says and offers
// the files it cut. The tool's own lines are shown as it prints them; the texts here are only the
// page's.
"use strict";
(() => {
  const texts = {
    en: {
      other: "日本語", otherLang: "ja", otherLabel: "日本語で表示",
      intro: "Cuts the music driver (DRIVER) and three blocks of music data (MUS00, MUS01, MUS02) " +
        "out of a D88 image of a PC-8801 N88-BASIC system disk (2HD), byte for byte, as the n88cut " +
        "command does.",
      dropTitle: "Disk image",
      dropHint: "Drop a D88 file anywhere on this page, or choose one.",
      choose: "Choose a file…",
      image: "File: {name} ({size})",
      saidTitle: "What n88cut says",
      disksTitle: "Disks in this file",
      disksHint: "This file holds several disks. A file chosen is read from its first disk (disk 0); " +
        "to cut another, choose it here. The list is what n88cut --list prints.",
      diskLabel: "Disk",
      cutDisk: "Cut this disk",
      filesTitle: "Files cut",
      fileName: "File", fileSize: "Size", fileSave: "Save",
      save: "Save", saveLabel: "Save {name} ({size})",
      saveAllFolder: "Save all into a folder…",
      saveAllZip: "Save all as one ZIP",
      bytes: "{n} bytes",
      working: "Cutting {name}…",
      done0: "All four files were cut (exit status 0).",
      done1: "Something went wrong (exit status 1): what n88cut says below tells what.",
      progress: "Reading {name}: {read} of {size}",
      cancel: "Cancel",
      cancelled: "Cancelled: nothing was cut from {name}.",
      unreadable: "This browser could not read {name} ({reason}). If the file has changed since " +
        "you chose it, choose it again. Otherwise open this page in another browser, or put it " +
        "on a web server and open it from there.",
      megabytes: "{n} MB",
      folder: "That is a folder. Drop one D88 file instead.",
      twoFiles: "Several files were dropped. The page cuts one file at a time: drop just one.",
      noFile: "No file was dropped. Drop one D88 file.",
      failed: "This browser could not run n88cut: {reason}",
      saved: "Saved {n} files in “{folder}”.",
      zipped: "Saved as {zip}.",
      notSaved: "Not saved: {reason}",
      privacy: "Nothing leaves this computer. The file you drop is read here, inside this page, " +
        "and sent nowhere; the page makes no requests at all, so it works offline too, opened " +
        "from a disk.",
    },
    ja: {
      other: "English", otherLang: "en", otherLabel: "Show in English",
      intro: "PC-8801のN88-BASICシステムディスク（2HD）のD88ファイルから、音楽ドライバ（DRIVER）と" +
        "3つの曲データ（MUS00・MUS01・MUS02）をそのまま切り出します。コマンド版のn88cutと同じ処理です。",
      dropTitle: "D88ファイル",
      dropHint: "D88ファイルをこのページにドラッグ＆ドロップするか、ボタンから選んでください。",
      choose: "ファイルを選ぶ…",
      image: "ファイル：{name}（{size}）",
      saidTitle: "n88cutの出力",
      disksTitle: "このファイルに入っているディスク",
      disksHint: "このファイルには複数のディスクが入っています。ファイルを選んだときに読むのは最初のディスク" +
        "（0番）です。ほかのディスクから切り出すときは、ここで番号を選んでください。" +
        "一覧は「n88cut --list」の出力です。",
      diskLabel: "ディスク番号",
      cutDisk: "このディスクから切り出す",
      filesTitle: "切り出したファイル",
      fileName: "ファイル名", fileSize: "サイズ", fileSave: "保存",
      save: "保存", saveLabel: "{name}を保存（{size}）",
      saveAllFolder: "まとめてフォルダに保存…",
      saveAllZip: "まとめてZIPで保存",
      bytes: "{n}バイト",
      working: "「{name}」を処理中…",
      done0: "4つのファイルを切り出しました（終了ステータス0）。",
      done1: "エラーがありました（終了ステータス1）。理由は下の「n88cutの出力」で確かめてください。",
      progress: "「{name}」を読み込み中：{size}のうち{read}",
      cancel: "中止",
      cancelled: "中止しました。「{name}」からは何も切り出していません。",
      unreadable: "このブラウザーでは「{name}」を読み込めませんでした（{reason}）。選んだあとでファイルを" +
        "書き換えたときは、もう一度選び直してください。そうでなければ、別のブラウザーで開くか、" +
        "このページをWebサーバーに置いてそこから開いてください。",
      megabytes: "{n}MB",
      folder: "フォルダは扱えません。D88ファイルを1つだけドロップしてください。",
      twoFiles: "ファイルが複数ドロップされました。D88ファイルは1つずつドロップしてください。",
      noFile: "ファイルがドロップされていません。D88ファイルを1つドロップしてください。",
      failed: "このブラウザーではn88cutを実行できませんでした（{reason}）。",
      saved: "{n}個のファイルを「{folder}」に保存しました。",
      zipped: "「{zip}」として保存しました。",
      notSaved: "保存できませんでした（{reason}）。",
      privacy: "ファイルがこのパソコンの外に出ることはありません。ドロップしたファイルはこのページの中で" +
        "読むだけで、どこにも送信しません。ページ自体も通信を一切しないので、ネットにつながって" +
        "いなくても、保存したページを開けばそのまま使えます。",
    },
  };

  const $ = (id) => document.getElementById(id);
  const first = (navigator.languages && navigator.languages[0]) || navigator.language || "";
  let lang = /^ja\b/i.test(first) ? "ja" : "en";
  const say = (key, values = {}) =>
    texts[lang][key].replace(/\{(\w+)\}/g, (_, k) => String(values[k]));
  const bytes = (n) => say("bytes", { n: n.toLocaleString(lang) });

  // What is on screen, kept so that a change of language redraws it.
  const state = { file: null, files: [], status: null, folderSave: "showDirectoryPicker" in window,
                  cuts: 0, done: null, progress: null };

  const workerUrl = URL.createObjectURL(
    new Blob([$("worker-source").textContent], { type: "text/javascript" }));
  const runs = new Map();
  let nextRun = 0;
  let worker = null;
  function startWorker() {
    worker = new Worker(workerUrl);
    worker.onmessage = (event) => {
      const run = runs.get(event.data.id);
      if (!run) return;
      if (event.data.type === "read") return answer(run, event.data);
      run.onEvent(event.data);
      if (event.data.type === "done" || event.data.type === "floor") {
        runs.delete(event.data.id);
        if (run.stream) run.stream.close();
        run.resolve(event.data);
      }
    };
  }
  startWorker();
  // The tool's main with these arguments ("IMAGE" stands for the file), in the worker.
  const run = (args, file, onEvent = () => {}) => new Promise((resolve) => {
    const id = nextRun++;
    runs.set(id, { resolve, onEvent, file, stream: null });
    worker.postMessage({ id, args, file, size: file ? file.size : 0, japanese: lang === "ja" });
  });

  // A read of the file for a worker the browser lets read none (WebKit, the page opened from a
  // disk, refuses a worker every read of a File, and lets the page read it): as much as fits in
  // the buffer the worker sent, which goes back with the bytes in it.
  async function answer(run, ask) {
    const reply = { type: "answer", id: ask.id, ask: ask.ask, buffer: ask.buffer, length: 0 };
    try {
      if (!run.stream) run.stream = new ImageStream(run.file);
      reply.length = await run.stream.read(ask.position, (done) => new Uint8Array(ask.buffer, done),
                                           ask.buffer.byteLength);
    } catch (error) {
      reply.error = error && error.name ? `${error.name}: ${error.message}` : String(error);
      run.stream.close();
      run.stream = null;  // the next read starts a stream of its own
    }
    if (runs.get(ask.id) === run) worker.postMessage(reply, [ask.buffer]);
  }

  // Cancel ends the worker, and with it every run: a fresh one takes the next. The keyboard goes
  // back to choosing a file, as the Cancel button it was on is gone.
  function cancelRuns() {
    if (document.activeElement === $("cancel")) $("choose").focus();
    worker.terminate();
    for (const r of runs.values()) {
      if (r.stream) r.stream.close();
      r.resolve({ type: "done", status: null, cancelled: true });
    }
    runs.clear();
    startWorker();
  }

  // The text of `key` into `element`, each value named in `whole` kept on one line: a phone's
  // narrow screen split sizes as 「バ／イト」.
  function sayInto(element, key, values = {}, whole = []) {
    element.replaceChildren(...texts[lang][key].split(/(\{\w+\})/).map((part) => {
      const name = /^\{(\w+)\}$/.exec(part);
      if (!name) return part;
      if (!whole.includes(name[1])) return String(values[name[1]]);
      const span = document.createElement("span");
      span.className = "whole";
      span.textContent = String(values[name[1]]);
      return span;
    }));
  }
  const megabytes = (n) => say("megabytes", { n: (n / 1048576).toLocaleString(lang, { maximumFractionDigits: 0 }) });

  function setStatus(key, values) {
    state.status = key ? { key, values } : null;
    if (key) sayInto($("status"), key, values, ["size", "read"]);
    else $("status").textContent = "";
  }

  // How far a long cut has read, after its first second.
  function showProgress(progress) {
    state.progress = progress;
    $("progress").hidden = !progress;
    if (!progress) return;
    $("progress-bar").max = progress.size;
    $("progress-bar").value = progress.position;
    sayInto($("progress-text"), "progress", { name: state.file.name, read: megabytes(progress.position),
                                              size: megabytes(progress.size) }, ["read", "size"]);
  }

  function draw() {
    document.documentElement.lang = lang;
    document.querySelectorAll("[data-t]").forEach((e) => { e.textContent = say(e.dataset.t); });
    const other = $("language");
    other.textContent = say("other");
    other.lang = say("otherLang");
    other.setAttribute("aria-label", say("otherLabel"));
    if (state.file) sayInto($("image"), "image", { name: state.file.name, size: bytes(state.file.size) }, ["size"]);
    if (state.progress) showProgress(state.progress);
    $("save-all").textContent = say(state.folderSave ? "saveAllFolder" : "saveAllZip");
    for (const row of $("file-rows").rows) {
      const f = state.files[row.dataset.index];
      row.cells[1].textContent = bytes(f.data.length);
      const button = row.cells[2].firstChild;
      button.textContent = say("save");
      button.setAttribute("aria-label", say("saveLabel", { name: f.name, size: bytes(f.data.length) }));
    }
    if (state.status) setStatus(state.status.key, state.status.values);
  }

  function showLine(target, line) {
    const span = document.createElement("span");
    if (line.error) span.className = "error";
    // The tool's own Japanese, read by a screen reader as Japanese on the English page too.
    if (/[^\x00-\x7f]/.test(line.text)) span.lang = "ja";
    span.textContent = line.text;
    target.append(span);
  }

  function addFile(name, data) {
    const index = state.files.push({ name, data }) - 1;
    const row = $("file-rows").insertRow();
    row.dataset.index = index;
    const nameCell = row.insertCell();
    nameCell.textContent = name;
    row.insertCell().className = "size";
    const button = document.createElement("button");
    button.type = "button";
    // Typed, so that no browser takes the bytes for text and adds ".txt" to the name.
    button.addEventListener("click", () => download(name, new Blob([data], { type: "application/octet-stream" })));
    row.insertCell().append(button);
    $("files").hidden = false;
  }

  function download(name, blob) {
    const a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = name;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  }

  // One run of the tool on the file, as `n88cut FILE` or `n88cut --disk N FILE`. A file chosen
  // while a cut runs starts a cut of its own: what the earlier one still says is not shown.
  let latest = 0;
  async function cut(file, disk) {
    const mine = ++latest;
    const current = () => mine === latest;
    state.file = file;
    state.files = [];
    $("file-rows").replaceChildren();
    $("files").hidden = true;
    $("lines").replaceChildren();
    $("said").hidden = false;
    if (disk === undefined) $("disks").hidden = true;
    setStatus("working", { name: file.name });
    showProgress(null);
    draw();
    const args = disk === undefined ? ["IMAGE"] : ["--disk", String(disk), "IMAGE"];
    let progress = null;
    const started = performance.now();
    const shown = setTimeout(() => { if (current()) showProgress(progress || { position: 0, size: file.size }); }, 1000);
    const done = await run(args, file, (event) => {
      if (!current()) return;
      if (event.type === "line") showLine($("lines"), event);
      if (event.type === "file") addFile(event.name, event.data);
      if (event.type === "progress") {
        progress = event;
        if (performance.now() - started >= 1000) showProgress(progress);
      }
    });
    clearTimeout(shown);
    if (!current()) return done;
    showProgress(null);
    draw();
    if (done.cancelled) {
      state.files = [];
      $("file-rows").replaceChildren();
      $("files").hidden = true;
      setStatus("cancelled", { name: file.name });
    } else if (done.failure) setStatus("failed", { reason: done.failure });
    else if (done.unreadable) setStatus("unreadable", { name: file.name, reason: done.unreadable });
    else setStatus(done.status === 0 ? "done0" : "done1");
    if (disk === undefined && done.disks > 1 && !await offerDisks(file, done.disks, current)) return done;
    // Whoever just chose the file goes on to saving it: one Enter saves all.
    const focus = document.activeElement;
    if (state.files.length && (!focus || focus === document.body || ["choose", "file", "cut-disk"].includes(focus.id))) {
      $("save-all").focus();
    }
    state.done = done;
    ++state.cuts;
    return done;
  }

  // False when another cut has begun meanwhile. The first system disk is chosen to start with.
  async function offerDisks(file, count, current) {
    $("list").replaceChildren();
    let system = null;
    await run(["--list", "IMAGE"], file, (event) => {
      if (!current() || event.type !== "line") return;
      showLine($("list"), event);
      // Number, media, protection, size, verdict, name: the name, last, may hold anything.
      const disk = /^(\d+)  \S+  .+?  \d+ bytes  (system disk|not a system disk)  "/.exec(event.text);
      if (disk && disk[2] === "system disk" && system === null) system = disk[1];
    });
    if (!current()) return false;
    const select = $("disk");
    select.replaceChildren();
    for (let i = 0; i < count; ++i) select.add(new Option(String(i), String(i)));
    if (system !== null && Number(system) < count) select.value = system;
    $("disks").hidden = false;
    return true;
  }

  async function saveAll() {
    try {
      if (state.folderSave) {
        const folder = await window.showDirectoryPicker({ id: "n88cut", mode: "readwrite" });
        for (const f of state.files) {
          const handle = await folder.getFileHandle(f.name, { create: true });
          const out = await handle.createWritable();  // replaces the file whole when closed
          await out.write(f.data);
          await out.close();
        }
        setStatus("saved", { n: state.files.length, folder: folder.name });
      } else {
        const entries = Object.fromEntries(state.files.map((f) => [f.name, f.data]));
        const zip = state.file.name.replace(/\.[^.]*$/, "") + "-n88cut.zip";
        download(zip, new Blob([fflate.zipSync(entries, { level: 0 })], { type: "application/zip" }));
        setStatus("zipped", { zip });
      }
    } catch (error) {
      if (error.name !== "AbortError") setStatus("notSaved", { reason: error.message });
    }
  }

  // Whatever is dropped: one file is cut; a folder or several files get a sentence instead.
  function dropped(transfer) {
    const items = [...transfer.items].filter((item) => item.kind === "file");
    if (items.length > 1) return setStatus("twoFiles");
    if (items.length === 0) return setStatus("noFile");
    const entry = items[0].webkitGetAsEntry ? items[0].webkitGetAsEntry() : null;
    if (entry && entry.isDirectory) return setStatus("folder");
    cut(items[0].getAsFile());
  }

  const zone = $("drop");
  window.addEventListener("dragover", (e) => { e.preventDefault(); zone.classList.add("over"); });
  window.addEventListener("dragleave", (e) => { if (!e.relatedTarget) zone.classList.remove("over"); });
  window.addEventListener("drop", (e) => {
    e.preventDefault();
    zone.classList.remove("over");
    dropped(e.dataTransfer);
  });
  $("choose").addEventListener("click", () => $("file").click());
  $("file").addEventListener("change", (e) => {
    if (e.target.files.length === 1) cut(e.target.files[0]);
    e.target.value = "";
  });
  $("cut-disk").addEventListener("click", () => cut(state.file, Number($("disk").value)));
  $("save-all").addEventListener("click", saveAll);
  $("cancel").addEventListener("click", cancelRuns);
  $("language").addEventListener("click", () => { lang = lang === "ja" ? "en" : "ja"; draw(); });

  draw();
  run(["--version"], null, (event) => {
    if (event.type === "line") $("version").textContent = event.text.trim();
  });

  // For the test and the benchmark: the same runs, and their figures.
  window.n88cutPage = { cut, run, state };
})();
