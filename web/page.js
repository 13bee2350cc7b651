// The page: takes a file, has the worker run the tool on it, shows what the tool says and offers
// the files it cut. Given several files (or a folder), it lists their disks as the tool's --list
// says and cuts the one chosen, or every system disk into one ZIP. The tool's own lines are shown
// as it prints them; the texts here are only the page's.
"use strict";
(() => {
  const texts = {
    en: {
      other: "日本語", otherLang: "ja", otherLabel: "日本語で表示",
      intro: "Cuts the music driver (DRIVER) and three blocks of music data (MUS00, MUS01, MUS02) " +
        "out of a D88 image of a PC-8801 N88-BASIC system disk (2HD), byte for byte, as the n88cut " +
        "command does.",
      dropTitle: "Disk image",
      dropHint: "Drop a D88 file anywhere on this page, or choose one. Several files, or a folder " +
        "of them, are listed disk by disk.",
      choose: "Choose files…",
      chooseFolder: "Choose a folder…",
      image: "File: {name} ({size})",
      images: "{n} files ({size})",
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
      folder: "This browser did not let the page read the folder dropped ({reason}). Choose it with " +
        "“Choose a folder…” instead.",
      folderFiles: "This browser did not let the page read the folder dropped ({reason}). Choose the " +
        "files in it instead.",
      emptyFolder: "There are no files in that folder.",
      noFile: "No file was dropped. Drop a D88 file.",
      manyTitle: "Disks in these files",
      manyHint: "Each file was read as n88cut --list reads it. The system disks, the ones n88cut " +
        "cuts, are marked, and the first of them is chosen: cut it, or choose another disk. " +
        "“Cut every system disk” puts them all in one ZIP, a folder for each disk, named after " +
        "its file and number.",
      colFile: "File", colDisk: "Disk", colMedia: "Media", colProtect: "Protection", colSize: "Size",
      colName: "Disk name", colSystem: "System disk",
      chooseDisk: "{name}, disk {disk}",
      writable: "writable", protected: "write-protected",
      yes: "yes", no: "no",
      cutChosen: "Cut the chosen disk",
      cutSystem: "Cut every system disk into one ZIP",
      listing: "Reading {name} ({i} of {n})…",
      listed: "{n} files read; system disks among them: {systems}.",
      noSystem: "{n} files read; none of them holds a system disk.",
      listStopped: "Cancelled: {read} of {n} files were read (system disks among them: {systems}); the rest were not.",
      notRead: "Not read: the listing was cancelled.",
      walking: "Reading the folder…",
      cuttingAll: "Cutting {name}, disk {disk} ({i} of {n})…",
      allDone: "Every system disk was cut ({n}). Save the ZIP below.",
      allSome: "{ok} of {n} system disks were cut: what n88cut says below tells what went wrong. " +
        "The ZIP below holds what was cut.",
      stopped: "Cancelled.",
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
      dropHint: "D88ファイルをこのページにドラッグ＆ドロップするか、ボタンから選んでください。" +
        "ファイルをまとめて渡すか、フォルダごと渡すと、入っているディスクを一覧にします。",
      choose: "ファイルを選ぶ…",
      chooseFolder: "フォルダを選ぶ…",
      image: "ファイル：{name}（{size}）",
      images: "{n}個のファイル（{size}）",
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
      folder: "このブラウザーでは、ドロップしたフォルダの中身を読めませんでした（{reason}）。" +
        "「フォルダを選ぶ…」ボタンから選んでください。",
      folderFiles: "このブラウザーでは、ドロップしたフォルダの中身を読めませんでした（{reason}）。" +
        "「ファイルを選ぶ…」ボタンで中のファイルをまとめて選んでください。",
      emptyFolder: "フォルダにファイルが入っていません。",
      noFile: "ファイルがドロップされていません。D88ファイルをドロップしてください。",
      manyTitle: "ファイルに入っているディスク",
      manyHint: "それぞれのファイルを「n88cut --list」で調べた結果です。n88cutが切り出せるシステムディスクに" +
        "印を付け、最初の1枚を選んであります。そのまま切り出すか、ほかのディスクを選んでください。" +
        "「システムディスクをすべて切り出してZIPにまとめる」では、ディスクごとにフォルダを分けます" +
        "（フォルダ名は「GAME disk1」のように、ファイル名とディスク番号です）。",
      colFile: "ファイル", colDisk: "ディスク", colMedia: "種類", colProtect: "ライトプロテクト",
      colSize: "サイズ", colName: "ディスク名", colSystem: "システム",
      chooseDisk: "「{name}」のディスク{disk}",
      writable: "なし", protected: "あり",
      yes: "○", no: "－",
      cutChosen: "選んだディスクから切り出す",
      cutSystem: "システムディスクをすべて切り出してZIPにまとめる",
      listing: "「{name}」を調べています（{n}個中{i}個目）…",
      listed: "{n}個のファイルを調べました。システムディスクは{systems}枚です。",
      noSystem: "{n}個のファイルを調べましたが、システムディスクは1枚もありませんでした。",
      listStopped: "中止しました。{n}個中{read}個のファイルを調べ、システムディスクは{systems}枚でした。" +
        "残りのファイルは調べていません。",
      notRead: "中止したため、調べていません。",
      walking: "フォルダの中身を読み込んでいます…",
      cuttingAll: "「{name}」のディスク{disk}から切り出しています（{n}枚中{i}枚目）…",
      allDone: "システムディスク{n}枚をすべて切り出しました。下のボタンからZIPを保存してください。",
      allSome: "システムディスク{n}枚のうち、切り出せたのは{ok}枚です。切り出せなかった理由は" +
        "下の「n88cutの出力」で確かめてください。切り出せた分は下のZIPに入っています。",
      stopped: "中止しました。",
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
  // `many` is the list of several files, null for one; `folder` names the folder the cut files are
  // saved into when they came from one of several files.
  const state = { file: null, files: [], status: null, folderSave: "showDirectoryPicker" in window,
                  cuts: 0, done: null, progress: null, many: null, folder: null, zipOnly: false, listings: 0 };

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
    if (state.many) {
      const size = state.many.entries.reduce((sum, e) => sum + e.file.size, 0);
      sayInto($("image"), "images", { n: state.many.entries.length, size: bytes(size) }, ["size"]);
    } else if (state.file) sayInto($("image"), "image", { name: state.file.name, size: bytes(state.file.size) }, ["size"]);
    if (state.progress) showProgress(state.progress);
    $("save-all").textContent = say(state.folderSave ? "saveAllFolder" : "saveAllZip");
    $("save-all").hidden = state.zipOnly;
    for (const row of $("file-rows").rows) {
      const f = state.files[row.dataset.index];
      row.cells[1].textContent = bytes(f.data.length);
      const button = row.cells[2].firstChild;
      button.textContent = say("save");
      button.setAttribute("aria-label", say("saveLabel", { name: f.name, size: bytes(f.data.length) }));
    }
    if (state.many) drawMany();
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
    const type = /\.zip$/.test(name) && state.zipOnly ? "application/zip" : "application/octet-stream";
    button.addEventListener("click", () => download(name, new Blob([data], { type })));
    row.insertCell().append(button);
    $("files").hidden = false;
  }

  function clearFiles() {
    state.files = [];
    state.zipOnly = false;
    $("file-rows").replaceChildren();
    $("files").hidden = true;
  }

  function download(name, blob) {
    const a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = name;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  }

  // A run of the tool on the file, its lines shown, and how far it has read once it has taken a
  // second. `current` is false once another file or cut has taken over the page.
  async function watched(file, args, current, onEvent) {
    state.file = file;
    showProgress(null);
    let progress = null;
    const started = performance.now();
    const shown = setTimeout(() => { if (current()) showProgress(progress || { position: 0, size: file.size }); }, 1000);
    const done = await run(args, file, (event) => {
      if (!current()) return;
      if (event.type === "progress") {
        progress = event;
        if (performance.now() - started >= 1000) showProgress(progress);
      } else onEvent(event);
    });
    clearTimeout(shown);
    if (current()) showProgress(null);
    return done;
  }

  // One run of the tool on the file, as `n88cut FILE` or `n88cut --disk N FILE`. A file chosen
  // while a cut runs starts a cut of its own: what the earlier one still says is not shown.
  // `folder` is set where the file is one of several: the files are saved into it.
  let latest = 0;
  async function cut(file, disk, folder = null) {
    const mine = ++latest;
    const current = () => mine === latest;
    state.folder = folder;
    clearFiles();
    $("lines").replaceChildren();
    $("said").hidden = false;
    if (disk === undefined) {
      $("disks").hidden = true;
      leaveMany();
    }
    setStatus("working", { name: file.name });
    state.file = file;
    draw();
    const args = disk === undefined ? ["IMAGE"] : ["--disk", String(disk), "IMAGE"];
    const done = await watched(file, args, current, (event) => {
      if (event.type === "line") showLine($("lines"), event);
      if (event.type === "file") addFile(event.name, event.data);
    });
    if (!current()) return done;
    draw();
    if (done.cancelled) {
      clearFiles();
      setStatus("cancelled", { name: file.name });
    } else if (done.failure) setStatus("failed", { reason: done.failure });
    else if (done.unreadable) setStatus("unreadable", { name: file.name, reason: done.unreadable });
    else setStatus(done.status === 0 ? "done0" : "done1");
    if (disk === undefined && done.disks > 1 && !await offerDisks(file, done.disks, current)) return done;
    savingNext();
    state.done = done;
    ++state.cuts;
    return done;
  }

  // Whoever just chose the file or disk goes on to saving it: one Enter saves all.
  function savingNext() {
    const focus = document.activeElement;
    const from = ["choose", "choose-folder", "file", "folder", "cut-disk", "cut-chosen", "cut-system"];
    if (state.files.length && (!focus || focus === document.body || from.includes(focus.id))) {
      (state.zipOnly ? $("file-rows").querySelector("button") : $("save-all")).focus();
    }
  }

  // A line of --list: number, media, protection, size, verdict, name. The name, last, may hold
  // anything, the verdict's words too.
  const diskLine = (text) => {
    const m = /^(\d+)  (\S+)  (.+?)  (\d+) bytes  (system disk|not a system disk)  "(.*)"\n?$/s.exec(text);
    return m && { disk: Number(m[1]), media: m[2], protect: m[3], size: Number(m[4]),
                  system: m[5] === "system disk", name: m[6] };
  };

  // False when another cut has begun meanwhile. The first system disk is chosen to start with.
  async function offerDisks(file, count, current) {
    $("list").replaceChildren();
    let system = null;
    await run(["--list", "IMAGE"], file, (event) => {
      if (!current() || event.type !== "line") return;
      showLine($("list"), event);
      const disk = diskLine(event.text);
      if (disk && disk.system && system === null) system = disk.disk;
    });
    if (!current()) return false;
    const select = $("disk");
    select.replaceChildren();
    for (let i = 0; i < count; ++i) select.add(new Option(String(i), String(i)));
    if (system !== null && system < count) select.value = String(system);
    $("disks").hidden = false;
    return true;
  }

  // Several files: each is listed by the tool, one after another, and its disks shown in the
  // table. Each entry: { file, path, stem, disks: [diskLine], notes: [line] } where the notes are
  // the tool's other lines for the file (why it holds no disk, where its disks end).
  async function listMany(files) {
    const mine = ++latest;
    const current = () => mine === latest;
    files.sort(byPath);
    const stems = folderStems(files.map((f) => f.path));
    state.many = { entries: files.map((f, i) => ({ ...f, stem: stems[i], disks: [], notes: [] })), chosen: null,
                   ready: false };
    state.folder = null;
    clearFiles();
    $("disks").hidden = true;
    $("lines").replaceChildren();
    $("said").hidden = true;
    $("many").hidden = false;
    setControls();
    draw();
    let read = state.many.entries.length;
    for (const [i, entry] of state.many.entries.entries()) {
      setStatus("listing", { name: entry.path, i: i + 1, n: state.many.entries.length });
      const done = await watched(entry.file, ["--list", "IMAGE"], current, (event) => {
        if (event.type !== "line") return;
        const disk = diskLine(event.text);
        if (disk) entry.disks.push(disk);
        else entry.notes.push({ text: event.text.replace(/\n$/, ""), error: event.error });
      });
      if (!current()) return;
      if (done.failure) return setStatus("failed", { reason: done.failure });
      // Cancelled: the files read stay to be cut; this one and the rest say they were not read (what
      // this one's listing said so far may be part of its disks).
      if (done.cancelled) {
        for (const rest of state.many.entries.slice(i)) Object.assign(rest, { disks: [], notes: [{ key: "notRead", page: true }] });
        read = i;
        break;
      }
      if (done.unreadable) entry.notes.unshift({ text: say("unreadable", { name: entry.path, reason: done.unreadable }),
                                                 error: true, page: true });
      drawMany(i);
    }
    const systems = systemDisks();
    // A disk chosen while the rest were still being read stays chosen.
    if (!state.many.chosen) state.many.chosen = systems.length ? systems[0] : firstDisk();
    state.many.ready = true;
    const n = state.many.entries.length;
    setStatus(read < n ? "listStopped" : systems.length ? "listed" : "noSystem", { read, n, systems: systems.length });
    setControls();
    draw();
    ++state.listings;
    const focus = document.activeElement;
    if (systems.length && (!focus || focus === document.body || ["choose", "choose-folder", "file", "folder"].includes(focus.id))) {
      $("cut-chosen").focus();
    }
  }

  const systemDisks = () => state.many.entries.flatMap((entry, index) =>
    entry.disks.filter((d) => d.system).map((d) => ({ index, disk: d.disk })));
  const firstDisk = () => {
    const index = state.many.entries.findIndex((e) => e.disks.length);
    return index < 0 ? null : { index, disk: state.many.entries[index].disks[0].disk };
  };

  // The buttons under the table: nothing to cut until the list is done and holds a disk, nor while
  // a cut of its disks runs.
  function setControls() {
    const idle = !!state.many && state.many.ready && !state.many.cutting;
    $("cut-chosen").disabled = !idle || !state.many.chosen;
    $("cut-system").disabled = !idle || systemDisks().length === 0;
  }

  // A cut of the table's disks: its buttons stay off until it ends, whatever is chosen meanwhile.
  async function cutting(work) {
    const many = state.many;
    many.cutting = true;
    setControls();
    try {
      return await work();
    } finally {
      many.cutting = false;
      if (state.many === many) setControls();
    }
  }

  // The table, a row group per file: its disks, or the tool's words on why it holds none. Only
  // the row group of `only` where one file has just been read: redrawn whole after each of a
  // thousand files, the table took most of the time of their listing.
  function drawMany(only = null) {
    const focused = document.activeElement && document.activeElement.name === "many-disk" ? document.activeElement.id : null;
    const table = $("many-table");
    if (only === null) for (const body of [...table.tBodies]) body.remove();
    for (const [index, entry] of state.many.entries.entries()) {
      if (only !== null && index !== only) continue;
      const body = document.createElement("tbody");
      if (only !== null && table.tBodies[index]) table.tBodies[index].replaceWith(body);
      else table.append(body);
      const notes = entry.notes;
      const rows = Math.max(1, entry.disks.length + notes.length);
      const head = document.createElement("th");
      head.scope = "rowgroup";
      head.rowSpan = rows;
      head.textContent = entry.path;
      head.className = "path";
      let row = body.insertRow();
      row.append(head);
      entry.disks.forEach((d, n) => {
        if (n > 0) row = body.insertRow();
        row.dataset.disk = d.disk;
        if (d.system) row.className = "system";
        const choice = document.createElement("input");
        choice.type = "radio";
        choice.name = "many-disk";
        choice.value = `${index} ${d.disk}`;
        choice.id = `many-${index}-${d.disk}`;
        choice.checked = !!state.many.chosen && state.many.chosen.index === index && state.many.chosen.disk === d.disk;
        choice.setAttribute("aria-label", say("chooseDisk", { name: entry.path, disk: d.disk }));
        choice.addEventListener("change", () => {
          state.many.chosen = { index, disk: d.disk };
          setControls();
        });
        const label = document.createElement("label");
        label.htmlFor = choice.id;
        label.textContent = String(d.disk);
        const cell = row.insertCell();
        cell.className = "disk";
        cell.append(choice, " ", label);
        row.insertCell().textContent = d.media;
        row.insertCell().textContent = d.protect === "writable" ? say("writable")
          : d.protect === "write-protected" ? say("protected") : d.protect;
        const size = row.insertCell();
        size.className = "size";
        size.textContent = bytes(d.size);
        const name = row.insertCell();
        name.textContent = d.name;
        if (/[^\x00-\x7f]/.test(d.name)) name.lang = "ja";
        row.insertCell().textContent = say(d.system ? "yes" : "no");
      });
      notes.forEach((note, n) => {
        if (n > 0 || entry.disks.length) row = body.insertRow();
        const cell = row.insertCell();
        cell.colSpan = 6;
        cell.className = note.error ? "note error" : "note";
        if (!note.page && /[^\x00-\x7f]/.test(note.text)) cell.lang = "ja";
        cell.textContent = note.key ? say(note.key) : note.text;
      });
      if (!entry.disks.length && !notes.length) row.insertCell().colSpan = 6;
    }
    if (focused && $(focused)) $(focused).focus();  // a redraw keeps the keyboard where it was
  }

  function leaveMany() {
    state.many = null;
    $("many").hidden = true;
    for (const body of [...$("many-table").tBodies]) body.remove();
  }

  // The chosen disk, as `n88cut --disk N FILE`, its files saved into a folder of their own.
  function cutChosen() {
    const { index, disk } = state.many.chosen;
    const entry = state.many.entries[index];
    return cut(entry.file, disk, diskFolder(entry.stem, disk));
  }

  // Every system disk, one cut at a time, into one ZIP with a folder each. The tool's lines
  // follow each folder's name, as --list's follow each file's.
  async function cutSystem() {
    const mine = ++latest;
    const current = () => mine === latest;
    const disks = systemDisks();
    state.folder = null;
    clearFiles();
    $("lines").replaceChildren();
    $("said").hidden = false;
    const entries = {};
    let ok = 0;
    for (const [i, { index, disk }] of disks.entries()) {
      const entry = state.many.entries[index];
      const folder = diskFolder(entry.stem, disk);
      setStatus("cuttingAll", { name: entry.path, disk, i: i + 1, n: disks.length });
      showLine($("lines"), { text: `${i > 0 ? "\n" : ""}${folder}:\n` });
      const done = await watched(entry.file, ["--disk", String(disk), "IMAGE"], current, (event) => {
        if (event.type === "line") showLine($("lines"), event);
        if (event.type === "file") entries[`${folder}/${event.name}`] = event.data;
      });
      if (!current()) return done;
      if (done.cancelled || done.failure) return setStatus(done.cancelled ? "stopped" : "failed", { reason: done.failure });
      if (done.unreadable) showLine($("lines"), { error: true, text: `${say("unreadable", { name: entry.path, reason: done.unreadable })}\n` });
      if (done.status === 0 && !done.unreadable) ++ok;
      state.done = done;
    }
    state.zipOnly = true;
    addFile("n88cut-system-disks.zip", fflate.zipSync(entries, { level: 0 }));
    setStatus(ok === disks.length ? "allDone" : "allSome", { ok, n: disks.length });
    draw();
    savingNext();
    ++state.cuts;
  }

  async function saveAll() {
    try {
      if (state.folderSave) {
        let folder = await window.showDirectoryPicker({ id: "n88cut", mode: "readwrite" });
        const picked = folder.name;
        if (state.folder) folder = await folder.getDirectoryHandle(state.folder, { create: true });
        for (const f of state.files) {
          const handle = await folder.getFileHandle(f.name, { create: true });
          const out = await handle.createWritable();  // replaces the file whole when closed
          await out.write(f.data);
          await out.close();
        }
        setStatus("saved", { n: state.files.length, folder: state.folder ? `${picked}/${state.folder}` : picked });
      } else {
        const inside = state.folder ? `${state.folder}/` : "";
        const entries = Object.fromEntries(state.files.map((f) => [inside + f.name, f.data]));
        const zip = state.folder ? `${state.folder}.zip` : state.file.name.replace(/\.[^.]*$/, "") + "-n88cut.zip";
        download(zip, new Blob([fflate.zipSync(entries, { level: 0 })], { type: "application/zip" }));
        setStatus("zipped", { zip });
      }
    } catch (error) {
      if (error.name !== "AbortError") setStatus("notSaved", { reason: error.message });
    }
  }

  // What the page was given: one file is cut as ever; several, or a folder, are listed.
  function take({ files, folders }) {
    if (files.length === 0) return setStatus(folders ? "emptyFolder" : "noFile");
    if (files.length === 1 && !folders) return cut(files[0].file);
    return listMany(files);
  }

  // Each drop or choice of files: a folder still being walked when another comes is left, so that
  // the slow walk of a large one does not take the place of files chosen after it.
  let given = 0;
  async function dropped(transfer) {
    const mine = ++given;
    let found;
    try {
      found = await droppedFiles(transfer, () => { if (mine === given) setStatus("walking"); });
    } catch (error) {
      if (mine !== given) return;
      // Chromium reads no dropped folder from a page opened from a disk (EncodingError).
      return setStatus($("choose-folder").hidden ? "folderFiles" : "folder",
                       { reason: error && error.name ? `${error.name}: ${error.message}` : String(error) });
    }
    if (mine === given) take(found);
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
  // A whole folder where the browser lets a page choose one.
  if ("webkitdirectory" in $("folder")) {
    $("folder").webkitdirectory = true;
    $("choose-folder").hidden = false;
    $("choose-folder").addEventListener("click", () => $("folder").click());
  }
  for (const input of [$("file"), $("folder")]) {
    input.addEventListener("change", (e) => {
      const files = chosenFiles(e.target.files);
      const folders = e.target === $("folder") ? 1 : 0;
      ++given;
      if (files.length || folders) take({ files, folders });
      e.target.value = "";
    });
  }
  $("cut-disk").addEventListener("click", () => cut(state.file, Number($("disk").value)));
  $("cut-chosen").addEventListener("click", () => cutting(cutChosen));
  $("cut-system").addEventListener("click", () => cutting(cutSystem));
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
