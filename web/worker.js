// The worker: runs the tool on the dropped file, away from the page, so a long cut never freezes
// it. Each run gets a fresh instance, as each command gets a fresh process. The file is never
// copied whole into memory: the reader's seeks read it through a stream.
"use strict";

const compiled = WebAssembly.compile(Uint8Array.from(atob(N88CUT_WASM), (c) => c.charCodeAt(0)));
const Image = "/image/image.d88";

// The tool's reads of the File, from one stream read forward into one buffer used again and again.
// A read by slicing the File costs the browser a Blob each (in Chromium 0.3 ms and some kilobytes
// it gives back only when it next collects garbage): a crafted 2 GiB chain of long records, read
// 16 bytes every 64 KiB, left 1.5 GB behind that way. Reading on through such gaps is cheaper than
// a new slice; only a jump back or far ahead (a new track, the second read) starts a new stream.
// A File is a snapshot: one changed on disk since it was chosen fails every read instead.
const StreamBytes = 1 << 20;
const SkipBytes = 256 << 10;
class ImageStream {
  constructor(file) {
    this.file = file;
    this.reader = null;
    this.buffer = new ArrayBuffer(StreamBytes);
    this.bytes = new Uint8Array(0);  // the stream's last chunk, [start, end) of the file
    this.start = 0;
    this.end = 0;
  }

  restart(position) {
    if (this.reader) this.reader.cancel().catch(() => {});
    this.reader = this.file.slice(position).stream().getReader({ mode: "byob" });
    this.start = this.end = position;
    this.bytes = new Uint8Array(0);
  }

  // The next chunk; false at the end of the file. The read takes the buffer over (the last chunk
  // goes with it) and hands it back filled.
  async next() {
    const { done, value } = await this.reader.read(new Uint8Array(this.buffer));
    if (value) this.buffer = value.buffer;
    if (done) return false;
    this.bytes = value;
    this.start = this.end;
    this.end += value.length;
    return true;
  }

  // Copies up to `count` bytes at `position` to `dest`: how many there were, or -1.
  async read(position, dest, count) {
    let done = 0;
    try {
      while (done < count && position + done < this.file.size) {
        const at = position + done;
        if (!this.reader || at < this.start || at > this.end + SkipBytes) this.restart(at);
        while (at >= this.end) {
          if (!await this.next()) return done;
        }
        const from = at - this.start;
        const piece = this.bytes.subarray(from, Math.min(this.bytes.length, from + count - done));
        dest(done).set(piece);
        done += piece.length;
      }
    } catch {
      return -1;
    }
    return done;
  }
}

// The running cuts' streams, held from here: while a run waits for a read, nothing else reaches
// its stream, and Chromium collected a stream nothing reached with the read still pending, which
// then never ended.
const running = new Set();

// Runs the tool's main with `args`, telling the page each line and file as the tool makes it;
// resolves with the exit status and the module, whose memory is what the run left.
async function run(args, file, japanese, report) {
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
  const stream = file ? new ImageStream(file) : null;
  if (file) {
    running.add(stream);
    module.readImage = (position, dest, count) =>
      stream.read(position, (done) => module.HEAPU8.subarray(dest + done, dest + count), count);
    // A File changed on disk since it was chosen fails every read: the reader hears of an I/O
    // error, as from a failing disk, where Emscripten would end the whole run.
    const ops = module.FS.filesystems.WORKERFS.stream_ops;
    const read = ops.read;
    ops.read = (...args) => {
      try { return read(...args); } catch { throw new module.FS.ErrnoError(29 /* EIO */); }
    };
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
    return { status, module };
  } finally {
    running.delete(stream);
  }
}

onmessage = async (event) => {
  const { id, args, file, japanese } = event.data;
  const report = (message, transfer) => postMessage({ id, ...message }, transfer || []);
  const started = performance.now();
  if (!args) {  // the benchmark's floor: the time to read the file's bytes here
    const bytes = new FileReaderSync().readAsArrayBuffer(file).byteLength;
    report({ type: "read", bytes, milliseconds: performance.now() - started });
    return;
  }
  try {
    const { status, module } = await run(args, file, japanese, report);
    const done = { type: "done", status, milliseconds: performance.now() - started,
                   memory: module.HEAP8.length };
    if (file && !args.includes("--list")) {
      done.disks = module.ccall("n88cutDiskCount", "number", ["string"], [Image]);
    }
    report(done);
  } catch (error) {  // the browser could not run it at all (no WebAssembly, out of memory)
    report({ type: "done", status: null, failure: String(error && error.message || error) });
  }
};
