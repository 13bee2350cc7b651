// What the reader's tests share: a small disk, a reader of a file of its own.
#ifndef N88CUT_READER_FIXTURE_H
#define N88CUT_READER_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "d88fixture.h"
#include "d88image.h"
#include "scratch.h"

using fixture::Bytes;
using fixture::Disk;
using fixture::sectors;
using fixture::Sector;

// Track 0: sectors 1..3 of 256 bytes on cylinder 0, head 0.
inline Disk smallDisk(int media = MEDIA_2HD) {
    Disk d;
    d.media = media;
    d.tracks[0] = fixture::track(0, 0, 1, 3, 1);
    return d;
}

using Build = std::function<void(Disk&)>;

inline Disk changed(Disk d, const Build& change) {
    change(d);
    return d;
}

// A reader of a file of its own; `readAt`, when given, is how it reads (as a program may hand in).
struct Reader {
    explicit Reader(D88Image::ReadAt readAt = nullptr) : image(nullptr, readAt) {}
    Scratch scratch;
    D88Image image;
    bool open(const Bytes& bytes) { return image.open(scratch.write("image.d88", bytes).c_str()); }
    bool openSelected(const Bytes& bytes) { return open(bytes) && image.selectImage(0); }
};

inline Bytes first(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

inline void setCounts(Disk& d, const std::vector<int>& counts) {
    for (std::size_t i = 0; i < counts.size(); ++i) d.tracks[0][i].count = counts[i];
}

#endif
