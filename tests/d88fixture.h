// Writes D88 images from a short description, for tests, the demo disk, fuzz seeds and benchmarks.
#ifndef N88CUT_D88FIXTURE_H
#define N88CUT_D88FIXTURE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fixture {

using Bytes = std::vector<std::uint8_t>;

struct Sector {
    int c = 0, h = 0, r = 1, n = 1;
    int count = -1;     // sector count field; -1: the number of sectors in its track
    int sizeField = -1; // data size field; -1: data.size()
    Bytes data;
};

using Track = std::vector<Sector>;

struct Disk {
    std::string name = "N88CUT TEST";
    int media = 0x20;
    int protect = 0;                        // write-protection byte
    std::map<int, Track> tracks;            // by track index, laid out in index order
    std::map<int, std::int64_t> offsets;    // track table entries written as given
    std::int64_t diskSize = -1;             // disk size field; -1: the image's real length
    Bytes tail;                             // bytes after the last track, inside the image
};

// The same bytes for the same sector every time, different between sectors.
std::uint8_t patternByte(int c, int h, int r, int i);
Bytes pattern(int c, int h, int r, int size);

// The pattern data of sectors from..to of one side, 256 bytes each, back to back.
Bytes sectors(int c, int h, int from, int to);
// A sector of 128 << n bytes of pattern data.
Sector sector(int c, int h, int r, int n);
// Sectors first..last of one side, 128 << n bytes each.
Track track(int c, int h, int first, int last, int n);

// The shape of a real N88-BASIC 2HD disk: 77 cylinders x 2 heads x 26 sectors of 256 bytes, and
// cylinder 0 head 0 with 26 sectors of 128; "ERROR" at offset 139 of cylinder 65, head 1, sector 1.
Disk systemDisk();

Sector* find(Disk& disk, int trackIndex, int r);
void erase(Disk& disk, int trackIndex, int r);

Bytes encode(const Disk& disk);
Bytes encode(const std::vector<Disk>& disks);  // back to back
// File offset of each track's first record within an encoded disk.
std::map<int, std::int64_t> layout(const Disk& disk);

bool writeFile(const std::string& path, const Bytes& bytes);

// A 2HD image of about `bytes` bytes whose track 131 is one long walk: records with `dataSize`
// bytes of data each, none matching, whose sector counts never end the walk. Streamed to `path`.
bool writeWalkImage(const std::string& path, std::int64_t bytes, int dataSize);

// A system disk of just under 2 GiB whose tracks 131 and 132 both start with a chain of 32,768
// records of 65,535 bytes that match nothing; the real sectors follow it. Every walk crosses the
// whole chain. The chain's data are holes, so the file takes about 128 MiB of disk.
bool writeChainImage(const std::string& path);

}  // namespace fixture

#endif
