#include "d88image.h"

#include <algorithm>
#include <iterator>
#include <cstring>

D88Image::D88Image() : D88Image(nullptr) {}

D88Image::D88Image(Opener opener, ReadAt readAt)
    : file_(nullptr),
      selected_(-1),
      imageCount_(0),
      firstSector_(1),
      lastSector_(16),
      imageOffsets_(),
      diskSize_(0),
      imageBase_(0),
      trackOffsets_(),
      mediaType_(-1),
      writeProtect_(-1),
      diskName_(),
      position_(0),
      streamAt_(-1),
      blockStart_(0),
      blockLength_(0),
      firstBlock_(JumpBlockSize),
      readFailed_(false),
      opener_(opener),
      readAt_(readAt) {}

D88Image::~D88Image() { close(); }

bool D88Image::open(const char* path) {
    close();  // a reader opened twice must not keep the first stream
    if (path == nullptr) return true;
    std::FILE* f = opener_ != nullptr ? opener_(path) : std::fopen(path, "rb");
    if (f == nullptr) return false;
    // The block is the only buffer: a stream buffer on top would copy every byte twice.
    std::setvbuf(f, nullptr, _IONBF, 0);
    file_ = f;
    streamAt_ = 0;
    readFailed_ = false;
    beginOperation(HeaderSize);
    if (!indexImages()) {
        close();
        return false;
    }
    return true;
}

bool D88Image::close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    selected_ = -1;
    imageCount_ = 0;
    mediaType_ = -1;
    writeProtect_ = -1;
    streamAt_ = -1;
    blockLength_ = 0;
    return true;
}

// Images lie back to back, each as long as its disk size field says.
bool D88Image::indexImages() {
    std::int64_t offset = 0;
    imageCount_ = 0;
    while (imageCount_ < MaxImages) {
        imageOffsets_[imageCount_] = static_cast<std::int32_t>(offset);
        seek(offset);
        const unsigned char* header = take(HeaderSize);
        if (header == nullptr) break;
        offset += static_cast<std::uint32_t>(readLE32(header + DiskSizeOffset));
        ++imageCount_;
        if (offset > MaxFileOffset) {
            // The next image could not be addressed. Where the search stopped is noted as a
            // 32-bit field holds it, so no entry of an earlier file is left there.
            if (imageCount_ < MaxImages) {
                imageOffsets_[imageCount_] =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(offset));
            }
            break;
        }
    }
    // Opening a directory succeeds on some systems; only the first read tells.
    return !readFailed_;
}

std::int32_t D88Image::imageOffset(std::int32_t index) const {
    return index >= 0 && index < MaxImages ? imageOffsets_[index] : -1;
}

void D88Image::resetSelection() {
    selected_ = -1;
    imageBase_ = -1;
    mediaType_ = -1;
    writeProtect_ = -1;
    diskSize_ = 0;
    std::memset(diskName_, 0, sizeof diskName_);
}

bool D88Image::selectImage(std::int32_t index) {
    if (file_ == nullptr) return false;
    resetSelection();
    if (index < 0 || index >= imageCount_) return false;
    beginOperation(HeaderSize);
    seek(imageOffsets_[index]);
    const unsigned char* header = take(HeaderSize);
    if (header == nullptr) return false;  // the file shrank since it was indexed
    imageBase_ = imageOffsets_[index];
    for (int t = 0; t < TrackSlots; ++t) {
        trackOffsets_[t] = readLE32(header + TrackTableOffset + 4 * t);
    }
    mediaType_ = header[MediaTypeOffset];
    writeProtect_ = header[WriteProtectOffset];
    diskSize_ = readLE32(header + DiskSizeOffset);
    for (int i = 0; i < NameBytes && header[i] != 0; ++i) diskName_[i] = static_cast<char>(header[i]);
    selected_ = index;
    return true;
}

void D88Image::setSectorRange(std::int32_t first, std::int32_t last) {
    firstSector_ = first;
    lastSector_ = last;
}

bool D88Image::seekTrack(std::int32_t track) {
    if (file_ == nullptr || track < 0 || track >= TrackSlots) return false;
    std::int32_t offset = trackOffsets_[track];
    if (offset <= 0 || offset > diskSize_) return false;
    seek(static_cast<std::int64_t>(imageBase_) + offset);
    return true;
}

// Every operation reads the file anew: the block may hold bytes that have changed since.
void D88Image::beginOperation(std::int32_t firstBlock) {
    blockLength_ = 0;
    firstBlock_ = firstBlock;
}

void D88Image::startTrack(TrackIndex& index, std::int32_t track, std::int32_t c, std::int32_t h,
                          std::int32_t n) {
    index.started = true;
    index.present = seekTrack(track);
    index.track = track;
    index.c = c;
    index.h = h;
    index.n = n;
    index.next = position_;
    index.position = 0;
    index.ended = false;
    std::fill(std::begin(index.data), std::end(index.data), -1);
}

// One step of the walk. It stops at the record whose own sector count says it is the last;
// counts that disagree let it run on past the track into whatever follows, where the end of the
// file, a count of 0 or the 2^31 - 1 limit still stop it, so no image can make it loop.
void D88Image::indexNextRecord(TrackIndex& index) {
    seek(index.next);
    const unsigned char* record = take(SectorRecordSize);
    if (record == nullptr) {
        index.ended = true;
        return;
    }
    std::int32_t count = readLE16(record + 4);
    std::int32_t size = readLE16(record + 14);
    if (count == 0) {  // ends the walk before the match test: this record is never found
        index.ended = true;
        return;
    }
    const std::uint8_t r = record[2];
    if (record[0] == index.c && record[1] == index.h && record[3] == index.n && index.data[r] < 0) {
        index.data[r] = position_;
        index.size[r] = size;
    }
    index.next = position_ + size;
    if (index.position == count - 1) index.ended = true;  // after the match test: found above
    ++index.position;
}

// What a walk from the track's first record gives for sector r; the walk goes on from where it
// stopped only as far as this answer needs.
std::int32_t D88Image::readIndexed(TrackIndex& index, std::int32_t r, unsigned char* dest,
                                   std::int32_t limit) {
    if (r < 0 || r > 255) return 0;  // matches no record
    while (index.data[r] < 0 && !index.ended) indexNextRecord(index);
    if (index.data[r] < 0) return 0;
    seek(index.data[r]);
    return readInto(dest, std::min(index.size[r], limit));
}

std::int32_t D88Image::readSector(std::int32_t track, std::int32_t c, std::int32_t h,
                                  std::int32_t r, std::int32_t n, unsigned char* dest,
                                  std::int32_t limit) {
    beginOperation();
    TrackIndex index;
    if (limit < 0) return 0;
    startTrack(index, track, c, h, n);
    return index.present ? readIndexed(index, r, dest, limit) : 0;
}

// After the side's last sector a run moves to the other side: head 0 to head 1 of the same
// cylinder, head 1 to head 0 of the next, restarting at the first sector.
void D88Image::nextSector(std::int32_t& track, std::int32_t& c, std::int32_t& h,
                          std::int32_t& r) const {
    if (r != lastSector_) {
        ++r;
        return;
    }
    ++track;
    if (h == 0) {
        h = 1;
    } else {
        h = 0;
        ++c;
    }
    r = firstSector_;
}

std::int32_t D88Image::readSectors(std::int32_t track, std::int32_t c, std::int32_t h,
                                   std::int32_t r, std::int32_t n, unsigned char* dest,
                                   std::int32_t length) {
    beginOperation();
    TrackIndex index;
    index.started = false;
    return readRun(index, track, c, h, r, n, dest, length);
}

std::int32_t D88Image::readRuns(Run* runs, std::int32_t count) {
    beginOperation();
    TrackIndex index;
    index.started = false;
    std::int32_t whole = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        Run& run = runs[i];
        run.read = readRun(index, run.track, run.c, run.h, run.r, run.n, run.dest, run.length);
        if (run.read == run.length) ++whole;
    }
    return whole;
}

// A run inside an operation. The walk that the index holds answers it when it is of this track
// for the same C, H and N: what it noted stays what a walk from the track's first record gives.
std::int32_t D88Image::readRun(TrackIndex& index, std::int32_t track, std::int32_t c,
                               std::int32_t h, std::int32_t r, std::int32_t n, unsigned char* dest,
                               std::int32_t length) {
    if (n < 0 || n > 23) return 0;  // 128 << n must stay a positive 32-bit count
    if (!index.started || index.track != track || index.c != c || index.h != h || index.n != n) {
        startTrack(index, track, c, h, n);
    }
    std::int32_t piece = 128 << n;
    std::int32_t total = 0;
    while (total < length) {
        piece = std::min(piece, length - total);
        if (!index.present || readIndexed(index, r, dest, piece) < piece) return total;
        dest += piece;
        total += piece;
        const std::int32_t before = track;
        nextSector(track, c, h, r);
        if (track != before) startTrack(index, track, c, h, n);
    }
    return total;
}

std::int32_t D88Image::readSectorIds(std::int32_t track, unsigned char* dest, std::int32_t limit) {
    beginOperation();
    if (!seekTrack(track)) return 0;
    std::int32_t written = 0;
    for (std::int64_t i = 0; 4 * i + 4 <= limit; ++i) {
        const unsigned char* record = take(SectorRecordSize);
        if (record == nullptr) break;
        std::memcpy(dest + written, record, 4);
        written += 4;
        std::int32_t count = readLE16(record + 4);
        skip(readLE16(record + 14));
        if (i == count - 1) break;
    }
    return written;
}

// Points at the next `count` bytes (at most one block) and moves past them; null when the file
// ends first.
const unsigned char* D88Image::take(std::int32_t count) {
    std::int64_t at = position_ - blockStart_;
    if (at < 0 || at + count > blockLength_) {
        if (!fill(count) || blockLength_ < count) return nullptr;
        at = 0;
    }
    position_ += count;
    return block_ + at;
}

std::int32_t D88Image::readInto(unsigned char* dest, std::int32_t count) {
    std::int32_t done = 0;
    while (done < count) {
        std::int64_t at = position_ - blockStart_;
        if (at < 0 || at >= blockLength_) {
            if (!fill(count - done)) break;
            at = 0;
        }
        std::int32_t n = static_cast<std::int32_t>(
            std::min<std::int64_t>(count - done, blockLength_ - at));
        std::memcpy(dest + done, block_ + at, static_cast<std::size_t>(n));
        done += n;
        position_ += n;
    }
    return done;
}

// Loads the block that starts at the current position, `need` bytes of it at least where the file
// has them. The only place that reads the file after opening.
bool D88Image::fill(std::int32_t need) {
    if (file_ == nullptr || position_ < 0 || position_ >= MaxFileOffset) return false;
    const std::int32_t want = static_cast<std::int32_t>(
        std::min<std::int64_t>(blockWanted(need), MaxFileOffset - position_));
    const std::int32_t got = readAt_ != nullptr ? readAt_(file_, position_, block_, want) : readStream(want);
    if (got < 0) readFailed_ = true;
    if (got <= 0) return false;  // the block stays as it was for the rest of this operation
    blockStart_ = position_;
    blockLength_ = got;
    return true;
}

// The stream's own way: it seeks only when it is not already there.
std::int32_t D88Image::readStream(std::int32_t count) {
    if (streamAt_ != position_ && std::fseek(file_, static_cast<long>(position_), SEEK_SET) != 0) {
        streamAt_ = -1;
        return 0;
    }
    const std::size_t want = static_cast<std::size_t>(count);
    const std::size_t got = std::fread(block_, 1, want, file_);
    if (got < want) {
        // An error, or the end of the file, which the C standard makes sticky: the next block
        // seeks afresh, so a file that has grown since is read as it is.
        const bool failed = std::ferror(file_) != 0;
        std::clearerr(file_);
        streamAt_ = -1;
        if (failed) return -1;
    } else {
        streamAt_ = position_ + static_cast<std::int64_t>(got);
    }
    return static_cast<std::int32_t>(got);
}

// An operation's first block is small: most need a few kilobytes. A walk that goes on from about
// where the last block ended grows it to a whole one. A jump inside an operation (long data
// skipped) reads only what is asked for: in a chain of long records, each record's header.
std::int32_t D88Image::blockWanted(std::int32_t need) const {
    need = std::max(1, std::min(need, BlockSize));
    if (blockLength_ == 0) return std::max(need, firstBlock_);
    const std::int64_t end = blockStart_ + blockLength_;
    const bool onward = position_ >= blockStart_ && position_ < end + JumpBlockSize;
    if (!onward) return need;
    return std::max(need, blockLength_ < JumpBlockSize ? JumpBlockSize : BlockSize);
}
