#include "d88fixture.h"

#include <algorithm>
#include <cstdio>

namespace fixture {

namespace {

constexpr int HeaderBytes = 688;
constexpr int RecordBytes = 16;

void put16(Bytes& out, std::size_t at, std::uint32_t v) {
    out[at] = v & 0xFF;
    out[at + 1] = (v >> 8) & 0xFF;
}

void put32(Bytes& out, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = (v >> (8 * i)) & 0xFF;
}

Bytes record(const Sector& s, int trackSize) {
    Bytes out(RecordBytes, 0);
    out[0] = s.c & 0xFF;
    out[1] = s.h & 0xFF;
    out[2] = s.r & 0xFF;
    out[3] = s.n & 0xFF;
    put16(out, 4, s.count >= 0 ? s.count : trackSize);
    put16(out, 14, s.sizeField >= 0 ? s.sizeField : s.data.size());
    return out;
}

Bytes header(const Disk& disk, std::uint64_t size, const std::map<int, std::int64_t>& at) {
    Bytes out(HeaderBytes, 0);
    for (std::size_t i = 0; i < disk.name.size() && i < 17; ++i) out[i] = disk.name[i];
    out[26] = disk.protect & 0xFF;
    out[27] = disk.media & 0xFF;
    put32(out, 28, disk.diskSize >= 0 ? disk.diskSize : size);
    for (const auto& [index, offset] : at) put32(out, 32 + 4 * index, offset);
    for (const auto& [index, offset] : disk.offsets) put32(out, 32 + 4 * index, offset);
    return out;
}

}  // namespace

std::uint8_t patternByte(int c, int h, int r, int i) {
    return (c * 37 + h * 101 + r * 13 + i * 7 + (i >> 8) * 3 + 1) & 0xFF;
}

Bytes pattern(int c, int h, int r, int size) {
    Bytes out(size);
    for (int i = 0; i < size; ++i) out[i] = patternByte(c, h, r, i);
    return out;
}

Bytes sectors(int c, int h, int from, int to) {
    Bytes out;
    for (int r = from; r <= to; ++r) {
        Bytes s = pattern(c, h, r, 256);
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

Sector sector(int c, int h, int r, int n) {
    Sector s;
    s.c = c;
    s.h = h;
    s.r = r;
    s.n = n;
    s.data = pattern(c, h, r, 128 << n);
    return s;
}

Track track(int c, int h, int first, int last, int n) {
    Track t;
    for (int r = first; r <= last; ++r) t.push_back(sector(c, h, r, n));
    return t;
}

Disk systemDisk() {
    Disk disk;
    disk.name = "N88-BASIC DEMO";
    for (int c = 0; c < 77; ++c) {
        for (int h = 0; h < 2; ++h) disk.tracks[2 * c + h] = track(c, h, 1, 26, c == 0 && h == 0 ? 0 : 1);
    }
    Sector* first = find(disk, 131, 1);
    std::copy_n("ERROR", 5, first->data.begin() + 139);
    return disk;
}

Sector* find(Disk& disk, int trackIndex, int r) {
    auto t = disk.tracks.find(trackIndex);
    if (t == disk.tracks.end()) return nullptr;
    for (Sector& s : t->second) {
        if (s.r == r) return &s;
    }
    return nullptr;
}

void erase(Disk& disk, int trackIndex, int r) {
    Track& t = disk.tracks[trackIndex];
    t.erase(std::remove_if(t.begin(), t.end(), [r](const Sector& s) { return s.r == r; }), t.end());
}

std::map<int, std::int64_t> layout(const Disk& disk) {
    std::map<int, std::int64_t> at;
    std::int64_t offset = HeaderBytes;
    for (const auto& [index, sectors] : disk.tracks) {
        at[index] = offset;
        for (const Sector& s : sectors) offset += RecordBytes + s.data.size();
    }
    return at;
}

Bytes encode(const Disk& disk) {
    Bytes body;
    for (const auto& [index, sectors] : disk.tracks) {
        for (const Sector& s : sectors) {
            Bytes r = record(s, static_cast<int>(sectors.size()));
            body.insert(body.end(), r.begin(), r.end());
            body.insert(body.end(), s.data.begin(), s.data.end());
        }
    }
    body.insert(body.end(), disk.tail.begin(), disk.tail.end());
    Bytes out = header(disk, HeaderBytes + body.size(), layout(disk));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes encode(const std::vector<Disk>& disks) {
    Bytes out;
    for (const Disk& d : disks) {
        Bytes one = encode(d);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

bool writeFile(const std::string& path, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

bool writeWalkImage(const std::string& path, std::int64_t bytes, int dataSize) {
    const std::int64_t recordBytes = RecordBytes + dataSize;
    const std::int64_t records = std::max<std::int64_t>(1, (bytes - HeaderBytes) / recordBytes);
    Disk disk;
    disk.diskSize = HeaderBytes + records * recordBytes;
    disk.offsets[131] = HeaderBytes;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    Bytes head = header(disk, disk.diskSize, {});
    bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
    // Record 0 says "2 sectors", every later one "1": no position ever equals its count minus one.
    Sector s;
    s.c = 200;
    s.data.assign(dataSize, 0xE5);
    Bytes chunk;
    for (std::int64_t i = 0; i < records && ok; ++i) {
        s.count = i == 0 ? 2 : 1;
        Bytes r = record(s, 1);
        chunk.insert(chunk.end(), r.begin(), r.end());
        chunk.insert(chunk.end(), s.data.begin(), s.data.end());
        if (chunk.size() >= (1u << 20) || i + 1 == records) {
            ok = std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
            chunk.clear();
        }
    }
    return std::fclose(f) == 0 && ok;
}

bool writeChainImage(const std::string& path) {
    constexpr std::int64_t ChainRecords = 32768, ChainBytes = 65535;
    const Disk system = systemDisk();
    std::int64_t tail = 0;
    for (int t : {131, 132}) {
        for (const Sector& s : system.tracks.at(t)) tail += RecordBytes + s.data.size();
    }
    Disk disk;
    disk.diskSize = HeaderBytes + ChainRecords * ChainBytes + tail;
    disk.offsets[131] = disk.offsets[132] = HeaderBytes;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    Bytes head = header(disk, disk.diskSize, {});
    bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
    Sector link;  // cylinder 200: no run asks for it; a count no position reaches
    link.c = 200;
    link.count = 65535;
    link.sizeField = ChainBytes - RecordBytes;
    const Bytes chain = record(link, 0);
    for (std::int64_t i = 0; i < ChainRecords && ok; ++i) {
        ok = std::fwrite(chain.data(), 1, chain.size(), f) == chain.size() &&
             std::fseek(f, ChainBytes - RecordBytes, SEEK_CUR) == 0;
    }
    for (int t : {131, 132}) {
        for (Sector s : system.tracks.at(t)) {
            s.count = 65535;  // the walk goes on from track 131 into 132
            Bytes r = record(s, 0);
            r.insert(r.end(), s.data.begin(), s.data.end());
            ok = ok && std::fwrite(r.data(), 1, r.size(), f) == r.size();
        }
    }
    return std::fclose(f) == 0 && ok;
}

}  // namespace fixture
