// Reads of a File at any position, from one stream read forward. Both the worker and the page read
// this way: the worker its own File, the page for a worker the browser lets read nothing.
//
// A read by slicing the File costs the browser a Blob each (in Chromium 0.3 ms and some kilobytes
// it gives back only when it next collects garbage): a crafted 2 GiB chain of long records, read
// 16 bytes every 64 KiB, left 1.5 GB behind that way. Reading on through such gaps is cheaper than
// a new slice; only a jump back or far ahead (a new track, the second read) starts a new stream.
// A File is a snapshot: one changed on disk since it was chosen fails every read instead.
//
// Each stream is of a window of the file, not all the rest of it: WebKit loads a Blob's stream as
// fast as the disk goes, whoever reads it, and held 1.4 GB of a 2 GiB file that way.
//
// Whoever reads must keep the ImageStream reachable while a read is pending: Chromium collects a
// stream that only its pending read reaches, and that read then never ends.

const StreamBytes = 1 << 20;
const SkipBytes = 256 << 10;
const WindowBytes = 8 << 20;
// Where byte streams are missing, each chunk is a buffer of its own that WebKit gave back only
// long after (+0.5 GB for one pass through 2 GiB): one read, it is given back at once.
const release = typeof ArrayBuffer.prototype.transfer === "function"
  ? (view) => { try { if (view.byteLength) view.buffer.transfer(0); } catch { /* not ours to give */ } }
  : () => {};

class ImageStream {
  constructor(file) {
    this.file = file;
    this.reader = null;
    this.byob = false;
    this.buffer = new ArrayBuffer(StreamBytes);
    this.bytes = new Uint8Array(0);  // the stream's last chunk, [start, end) of the file
    this.start = 0;
    this.end = 0;
  }

  // A byte stream reads into our one buffer. An engine without byte streams (Safari before 26.4)
  // refuses that reader; its default one hands out a chunk of its own each time.
  restart(position) {
    if (this.reader) this.reader.cancel().catch(() => {});
    position = Math.max(0, position);  // a negative start would slice from the end
    const stream = this.file.slice(position, position + WindowBytes).stream();
    try {
      this.reader = stream.getReader({ mode: "byob" });
      this.byob = true;
    } catch {
      this.reader = stream.getReader();
      this.byob = false;
    }
    if (!this.byob) release(this.bytes);
    this.start = this.end = position;
    this.limit = Math.min(position + WindowBytes, this.file.size);
    this.bytes = new Uint8Array(0);
  }

  // The next chunk; false at the end of the file. A byte stream takes the buffer over (the last
  // chunk goes with it) and hands it back filled.
  async next() {
    let result;
    if (this.byob) {
      // A read that fails keeps the buffer it was handed: the next stream needs one of its own.
      try {
        result = await this.reader.read(new Uint8Array(this.buffer));
      } catch (error) {
        this.buffer = new ArrayBuffer(StreamBytes);
        this.reader = null;
        throw error;
      }
      this.buffer = result.value ? result.value.buffer : new ArrayBuffer(StreamBytes);
    } else {
      result = await this.reader.read();
      if (!result.done) release(this.bytes);
    }
    if (result.done) return false;
    this.bytes = result.value;
    this.start = this.end;
    this.end += result.value.length;
    return true;
  }

  // Copies up to `count` bytes at `position` to `dest(done)`, a view of what is still to fill:
  // how many there were. Throws what the browser threw when it would not read the file.
  async read(position, dest, count) {
    let done = 0;
    while (done < count && position + done < this.file.size) {
      const at = position + done;
      if (!this.reader || at < this.start || at > this.end + SkipBytes) this.restart(at);
      while (at >= this.end) {
        if (await this.next()) continue;
        if (this.end >= this.file.size) return done;
        // WebKit ends a worker's stream of a slice at once, with no error, where it may not read
        // the file at all (the page opened from a disk).
        if (this.end < this.limit) {
          throw new DOMException(`the file's stream ended at byte ${this.end} of ${this.file.size}`, "NotReadableError");
        }
        this.restart(this.end);  // the window's end: the next window goes on from there
      }
      const from = at - this.start;
      const piece = this.bytes.subarray(from, Math.min(this.bytes.length, from + count - done));
      dest(done).set(piece);
      done += piece.length;
    }
    return done;
  }

  close() {
    if (this.reader) this.reader.cancel().catch(() => {});
    if (!this.byob) release(this.bytes);
    this.reader = null;
    this.bytes = new Uint8Array(0);
  }
}
