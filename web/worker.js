// The worker: runs the tool on the dropped file, away from the page, so a long cut never freezes
// it. Each run gets a fresh instance, as each command gets a fresh process. The file is mounted,
// never read whole: the reader's seeks read slices of it.
"use strict";

const compiled = WebAssembly.compile(Uint8Array.from(atob(N88CUT_WASM), (c) => c.charCodeAt(0)));
const Image = "/image/image.d88";

// Each read of a File costs a round trip to the browser whatever its length (in Chromium here
// 1.5-2.7 ms, as much as 128 KiB of its bytes), and a crafted chain of long records asks for 16
// bytes every 64 KiB: a window of the file is read at once and the reads inside it are answered
// from it. A File is a snapshot (changed on disk, it fails every read), so the window holds what
// a fresh read would bring. On the 2 GiB chain a 1 MiB window took 138 s where 256 KiB took 234 s;
// the renderer's memory rose by some hundreds of MB with either, garbage the collector takes back.
const WindowBytes = 1 << 20;
function readThroughWindow(stream, buffer, offset, length, position) {
  const file = stream.node.contents;
  const end = Math.min(position + length, file.size);
  if (end <= position) return 0;
  const w = stream.window;
  if (!w || position < w.start || end > w.start + w.bytes.length) {
    const stop = Math.min(file.size, Math.max(end, position + WindowBytes));
    stream.window = { start: position,
                      bytes: new Uint8Array(new FileReaderSync().readAsArrayBuffer(file.slice(position, stop))) };
  }
  const { start, bytes } = stream.window;
  buffer.set(bytes.subarray(position - start, end - start), offset);
  return end - position;
}

// Runs main with `args`, telling the page each line and file as the tool makes it; resolves with
// the exit status and the module, whose memory is what the run left.
async function run(args, file, japanese, report) {
  const wasm = await compiled;
  const module = await createN88cut({
    instantiateWasm(imports, receive) {
      WebAssembly.instantiate(wasm, imports).then((instance) => receive(instance, wasm));
      return {};
    },
    thisProgram: "n88cut",
    japanese,
    onMessage: (error, text) => report({ type: "line", error, text }),
    onFile: (name, data) => report({ type: "file", name, data }, [data.buffer]),
  });
  if (file) {
    module.FS.filesystems.WORKERFS.stream_ops.read = readThroughWindow;
    module.FS.mkdir("/image");
    module.FS.mount(module.FS.filesystems.WORKERFS, { blobs: [{ name: "image.d88", data: file }] }, "/image");
  }
  const status = module.callMain(args.map((a) => (a === "IMAGE" ? Image : a)));
  return { status, module };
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
