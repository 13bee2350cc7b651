// Reader for D88 floppy-disk image files: the index of the images in one file, the header of the
// selected image, and sector access by identification (C, H, R, N).
#ifndef N88CUT_D88IMAGE_H
#define N88CUT_D88IMAGE_H

#include <cstdint>
#include <cstdio>

// Layout of the format.
constexpr int HeaderSize = 688;
constexpr int SectorRecordSize = 16;
constexpr int TrackSlots = 164;
constexpr int MaxImages = 64;
constexpr int NameBytes = 16;
constexpr int WriteProtectOffset = 26;
constexpr int MediaTypeOffset = 27;
constexpr int DiskSizeOffset = 28;
constexpr int TrackTableOffset = 32;
constexpr int MEDIA_2D = 0x00;
constexpr int MEDIA_2DD = 0x10;
constexpr int MEDIA_2HD = 0x20;
constexpr int WRITE_PROTECTED = 0x10;

// Offsets are signed 32-bit throughout, so nothing past this byte of a file is ever read.
constexpr std::int64_t MaxFileOffset = INT32_MAX;

// The identification bytes of a sector: cylinder, head, sector number, size code (128 << N bytes).
struct SectorId {
    std::uint8_t c;
    std::uint8_t h;
    std::uint8_t r;
    std::uint8_t n;
};

// Little-endian fields, assembled from single bytes so the host's byte order never matters.
inline std::int32_t readLE16(const unsigned char* p) {
    return static_cast<std::int32_t>(p[0] | (p[1] << 8));
}
inline std::int32_t readLE32(const unsigned char* p) {
    std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                      (static_cast<std::uint32_t>(p[2]) << 16) |
                      (static_cast<std::uint32_t>(p[3]) << 24);
    return static_cast<std::int32_t>(v);  // stored signed; values from 2^31 up read negative
}

class D88Image {
public:
    // How a path becomes an open stream for binary reading; null when it cannot be opened. The
    // default is std::fopen(path, "rb"); a program can hand in its own (say, for wide paths).
    using Opener = std::FILE* (*)(const char* path);
    // How `count` bytes at `offset` of the open file are read: the bytes that arrived (fewer at
    // the end of the file), or -1 on an error. The default is a seek and a read of the stream; a
    // program can hand in one that does both in one system call (pread), which a walk across long
    // records does once per record.
    using ReadAt = std::int32_t (*)(std::FILE* file, std::int64_t offset, unsigned char* dest,
                                    std::int32_t count);

    D88Image();
    explicit D88Image(Opener opener, ReadAt readAt = nullptr);
    ~D88Image();
    D88Image(const D88Image&) = delete;
    D88Image& operator=(const D88Image&) = delete;

    // Opens and indexes a file; a null path closes. A path that cannot be read (a directory, say)
    // fails like one that does not exist.
    bool open(const char* path);
    bool close();
    bool selectImage(std::int32_t index);

    std::int32_t selectedImage() const { return selected_; }
    std::int32_t imageCount() const { return imageCount_; }
    std::int32_t mediaType() const { return mediaType_; }
    // The selected image's write-protection byte (0: writable, 0x10: protected), or -1.
    std::int32_t writeProtect() const { return writeProtect_; }
    const char* diskName() const { return diskName_; }
    // File offset of an indexed image (the entry after the last one is where indexing stopped).
    std::int32_t imageOffset(std::int32_t index) const;
    std::int32_t diskSize() const { return diskSize_; }
    std::int32_t imageBase() const { return imageBase_; }
    // The selected image's track table entry for `track` (offset from the image's start), or -1.
    std::int32_t trackOffset(std::int32_t track) const {
        return selected_ >= 0 && track >= 0 && track < TrackSlots ? trackOffsets_[track] : -1;
    }

    // Sector numbers of a side: a run moves to the next side after `last`, restarting at `first`.
    // Until this is called, sides have sectors 1 to 16.
    void setSectorRange(std::int32_t first, std::int32_t last);
    // Copies the data of the sector (c, h, r, n) of track index `track`, at most `limit` bytes.
    // Returns the bytes that arrived; 0 when the track or the sector is not found.
    std::int32_t readSector(std::int32_t track, std::int32_t c, std::int32_t h, std::int32_t r,
                            std::int32_t n, unsigned char* dest, std::int32_t limit);
    // Reads `length` bytes of consecutive sectors from (c, h, r), 128 << n bytes each, the last
    // piece shortened. Returns the bytes read in whole pieces.
    std::int32_t readSectors(std::int32_t track, std::int32_t c, std::int32_t h, std::int32_t r,
                             std::int32_t n, unsigned char* dest, std::int32_t length);
    // A run of sectors for readRuns: what readSectors takes, and, once read, what it returned.
    struct Run {
        std::int32_t track, c, h, r, n;
        unsigned char* dest;
        std::int32_t length;
        std::int32_t read;
    };
    // Reads each run as readSectors would, all as one operation: a run on the track (and C, H, N)
    // of the run before it goes on with that run's walk, so areas of one crafted track cost its
    // chain once. Returns how many runs were read whole.
    std::int32_t readRuns(Run* runs, std::int32_t count);
    // Lists the identifications of the track's records, one SectorId (4 bytes) each, as many as
    // fit in `limit` bytes. Returns the bytes written.
    std::int32_t readSectorIds(std::int32_t track, unsigned char* dest, std::int32_t limit);

private:
    // One block of the file; records are parsed in place and skips stay inside it, so walking a
    // track costs no library call per record. Each operation starts with no block, so it answers
    // from the file as it is now. An operation's first block is small, as most operations need a
    // few kilobytes; a walk that goes on grows it to a whole block; a jump past long data reads
    // only what it needs, so a crafted chain of long records costs 16 bytes of each.
    static constexpr std::int32_t BlockSize = 256 * 1024;
    static constexpr std::int32_t JumpBlockSize = 16 * 1024;

    // What one operation has learned of a track while walking it: the first record of each R
    // that carries the wanted C, H and N, and whether a record that ends every walk was passed.
    // A later sector of the same track is answered from here, so no record is read twice.
    struct TrackIndex {
        bool started;  // false until a run has started a walk with it
        bool present;  // the track is in the table
        std::int32_t track, c, h, n;
        std::int64_t next;      // file offset of the next record to read
        std::int64_t position;  // its position in the walk, from 0
        bool ended;
        std::int64_t data[256];  // file offset of R's data; -1 while not met
        std::int32_t size[256];
    };

    // `firstBlock`: what the operation's first read takes at least; a header's operation reads
    // the header alone, as a folder of a thousand files is listed by their headers.
    void beginOperation(std::int32_t firstBlock = JumpBlockSize);
    void startTrack(TrackIndex& index, std::int32_t track, std::int32_t c, std::int32_t h,
                    std::int32_t n);
    std::int32_t readRun(TrackIndex& index, std::int32_t track, std::int32_t c, std::int32_t h,
                         std::int32_t r, std::int32_t n, unsigned char* dest, std::int32_t length);
    void indexNextRecord(TrackIndex& index);
    std::int32_t readIndexed(TrackIndex& index, std::int32_t r, unsigned char* dest,
                             std::int32_t limit);
    void nextSector(std::int32_t& track, std::int32_t& c, std::int32_t& h, std::int32_t& r) const;
    bool seekTrack(std::int32_t track);
    void seek(std::int64_t offset) { position_ = offset; }
    void skip(std::int64_t count) { position_ += count; }
    const unsigned char* take(std::int32_t count);
    std::int32_t readInto(unsigned char* dest, std::int32_t count);
    bool fill(std::int32_t need);
    std::int32_t readStream(std::int32_t count);
    std::int32_t blockWanted(std::int32_t need) const;
    bool indexImages();
    void resetSelection();

    std::FILE* file_;
    std::int32_t selected_;
    std::int32_t imageCount_;
    std::int32_t firstSector_;
    std::int32_t lastSector_;
    std::int32_t imageOffsets_[MaxImages];
    std::int32_t diskSize_;
    std::int32_t imageBase_;
    std::int32_t trackOffsets_[TrackSlots];
    std::int32_t mediaType_;
    std::int32_t writeProtect_;
    char diskName_[NameBytes + 1];

    std::int64_t position_;     // where the next read starts
    std::int64_t streamAt_;     // where the stream stands, -1 when unknown
    std::int64_t blockStart_;   // file offset of block_[0]
    std::int32_t blockLength_;  // valid bytes in block_
    std::int32_t firstBlock_;   // the least the operation's first read takes
    bool readFailed_;           // the stream reported an error, not just the end of the file
    Opener opener_;
    ReadAt readAt_;
    unsigned char block_[BlockSize];
};

#endif
