// The worker: runs the tool on the dropped file, away from the page, so a long cut never freezes
// it. Each run gets a fresh instance, as each command gets a fresh process. The file is never
// copied whole into memory: the reader's seeks read it through a stream (stream.js).
"use strict";

const compiled = WebAssembly.compile(Uint8Array.from(atob(N88CUT_WASM), (c) => c.charCodeAt(0)));
const Image = "/image/image.d88";
const ProgressMilliseconds = 200;

// Where a run reads its file from. First its own stream; where the browser refuses a worker every
// read of a File (WebKit, with the page opened from a disk), the page's. A failure there too is
// the browser's, kept to tell the page.
//
// The page is asked for a block at a time, into one buffer that goes back and forth: a message
// for each of the reader's small reads left WebKit collecting the garbage of some hundred thousand
// messages late (+350 MiB over a 2 GiB chain read 16 bytes in every 64 KiB).
const BlockBytes = 1 << 20;

class FileReads {
  constructor(id, file, size, report) {
    this.id = id;
    this.file = file;
    this.size = size;
    this.report = report;
    // A File the worker sees with another size than the page's is not the page's file.
    this.own = file.size === size ? new ImageStream(file) : null;
    this.asked = new Map();  // read number -> resolve
    this.nextAsk = 0;
    this.failure = null;
    this.block = new ArrayBuffer(BlockBytes);  // the page's last answer: [start, end) of the file
    this.start = 0;
    this.end = 0;
    this.position = 0;
    this.shown = 0;
  }

  async read(position, dest, count) {
    this.progress(position + count);
    if (this.own) {
      try {
        return await this.own.read(position, dest, count);
      } catch {
        this.own.close();
        this.own = null;  // the page reads it from now on; only its failure is the run's
      }
    }
    if (position >= this.size) return 0;
    const wanted = Math.min(position + count, this.size);
    if (position < this.start || wanted > this.end) {
      if (!await this.ask(position, Math.max(count, BlockBytes))) return -1;
    }
    const bytes = new Uint8Array(this.block, position - this.start, wanted - position);
    dest(0).set(bytes);
    return bytes.length;
  }

  // The page's bytes at `position`, into the block (of at least `count` bytes); false if it failed.
  async ask(position, count) {
    const buffer = this.block.byteLength >= count ? this.block : new ArrayBuffer(count);
    this.block = null;
    this.start = this.end = 0;
    const answer = await new Promise((resolve) => {
      const ask = this.nextAsk++;
      this.asked.set(ask, resolve);
      this.report({ type: "read", ask, position, buffer }, [buffer]);
    });
    this.block = answer.buffer;
    if (answer.error) {
      this.failure = this.failure || answer.error;  // the first says why; the rest follow from it
      return false;
    }
    this.start = position;
    this.end = position + answer.length;
    return true;
  }

  answered(message) {
    const resolve = this.asked.get(message.ask);
    this.asked.delete(message.ask);
    if (resolve) resolve(message);
  }

  // Where in the file the run is reading, now and then. A walk through long records goes forward
  // through the file, and each pass starts it again.
  progress(position) {
    this.position = Math.min(position, this.size);
    const now = performance.now();
    if (now - this.shown < ProgressMilliseconds) return;
    this.shown = now;
    this.report({ type: "progress", position: this.position, size: this.size });
  }

  close() {
    if (this.own) this.own.close();
  }
}

const describe = (error) => (error && error.name ? `${error.name}: ${error.message}` : String(error));

// The running cuts' reads, held from here: while a run waits for a read, nothing else reaches its
// stream, and Chromium collected a stream nothing reached with the read still pending, which then
// never ended. Keyed by run, for the page's answers.
const running = new Map();

// Runs the tool's main with `args`, telling the page each line and file as the tool makes it;
// resolves with the exit status, the module (whose memory is what the run left) and, after a cut,
// how many disks the file holds, read the same way.
async function run(id, args, file, size, japanese, report) {
  const wasm = await compiled;
  const module = await createN88cut({
    instantiateWasm(imports, receive) {
      WebAssembly.instantiate(wasm, imports).then((instance) => receive(instance, wasm));
      return {};
    },
    japanese,
    onMessage: (error, text) => report({ type: "line", error, text }),
    onFile: (name, data) => report({ type: "file", name, data }, [data.buffer]),
  });
  const reads = file ? new FileReads(id, file, size, report) : null;
  if (file) {
    running.set(id, reads);
    // A read that throws is a failed read: the tool goes on to say so, where it would wait forever.
    module.readImage = (position, dest, count) =>
      reads.read(position, (done) => module.HEAPU8.subarray(dest + done, dest + count), count)
        .catch((error) => { reads.failure = reads.failure || describe(error); return -1; });
    // The tool reads only through readImage; a read here all the same is an I/O error, as from a
    // failing disk, where Emscripten would end the whole run.
    const ops = module.FS.filesystems.WORKERFS.stream_ops;
    ops.read = () => { throw new module.FS.ErrnoError(29 /* EIO */); };
    module.FS.mkdir("/image");
    module.FS.mount(module.FS.filesystems.WORKERFS, { blobs: [{ name: "image.d88", data: file }] }, "/image");
  }
  // argv on the module's stack, as a shell would hand it over
  const words = ["n88cut", ...args.map((a) => (a === "IMAGE" ? Image : a))];
  const argv = module.stackAlloc(4 * (words.length + 1));
  words.forEach((word, i) => { module.HEAP32[(argv >> 2) + i] = module.allocateUTF8OnStack(word); });
  module.HEAP32[(argv >> 2) + words.length] = 0;
  try {
    const status = await module.ccall("main", "number", ["number", "number"], [words.length, argv],
                                      { async: true });
    let disks;
    if (file && !args.includes("--list") && !reads.failure) {
      disks = await module.ccall("n88cutDiskCount", "number", ["string"], [Image], { async: true });
    }
    return { status, module, disks, unreadable: reads ? reads.failure : null, asked: reads ? reads.nextAsk : 0 };
  } finally {
    running.delete(id);
    if (reads) reads.close();
  }
}

onmessage = async (event) => {
  if (event.data.type === "answer") {
    const reads = running.get(event.data.id);
    if (reads) reads.answered(event.data);
    return;
  }
  const { id, args, file, size, japanese } = event.data;
  const report = (message, transfer) => postMessage({ id, ...message }, transfer || []);
  const started = performance.now();
  if (!args) {  // the benchmark's floor: the time to read the file's bytes here
    const bytes = new FileReaderSync().readAsArrayBuffer(file).byteLength;
    report({ type: "floor", bytes, milliseconds: performance.now() - started });
    return;
  }
  try {
    const { status, module, disks, unreadable, asked } = await run(id, args, file, size, japanese, report);
    report({ type: "done", status, milliseconds: performance.now() - started,
             memory: module.HEAP8.length, disks, unreadable, asked });
  } catch (error) {  // the browser could not run it at all (no WebAssembly, out of memory)
    report({ type: "done", status: null, failure: describe(error) });
  }
};
