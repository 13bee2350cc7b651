#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "d88fixture.h"
#include "d88image.h"
#include "scratch.h"

using fixture::Bytes;
using fixture::Disk;
using fixture::sectors;
using fixture::Sector;

namespace {

// Track 0: sectors 1..3 of 256 bytes on cylinder 0, head 0.
Disk smallDisk(int media = MEDIA_2HD) {
    Disk d;
    d.media = media;
    d.tracks[0] = fixture::track(0, 0, 1, 3, 1);
    return d;
}

using Build = std::function<void(Disk&)>;

Disk changed(Disk d, const Build& change) {
    change(d);
    return d;
}

struct Reader {
    Scratch scratch;
    D88Image image;
    bool open(const Bytes& bytes) { return image.open(scratch.write("image.d88", bytes).c_str()); }
    bool openSelected(const Bytes& bytes) { return open(bytes) && image.selectImage(0); }
};

Bytes first(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

void setCounts(Disk& d, const std::vector<int>& counts) {
    for (std::size_t i = 0; i < counts.size(); ++i) d.tracks[0][i].count = counts[i];
}

}  // namespace

TEST(LittleEndian, AssemblesFieldsFromSingleBytes) {
    struct Case { Bytes bytes; std::int32_t le16, le32; };
    const Case cases[] = {
        {{0xB0, 0x02, 0x00, 0x00}, 688, 688},
        {{0x00, 0x01, 0x00, 0x00}, 256, 256},
        {{0xFF, 0xFF, 0xFF, 0x7F}, 65535, INT32_MAX},
        {{0x00, 0x00, 0x00, 0x80}, 0, INT32_MIN},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 65535, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readLE16(c.bytes.data()), c.le16);
        EXPECT_EQ(readLE32(c.bytes.data()), c.le32);
    }
}

TEST(Index, FindsImagesBackToBack) {
    const Bytes one = fixture::encode(smallDisk());
    const auto size = static_cast<std::int32_t>(one.size());
    Disk zero = smallDisk();
    zero.diskSize = 0;
    Disk huge = smallDisk();
    huge.diskSize = 0xFFFFFFFF;
    Bytes trailing = one;
    trailing.resize(one.size() + 687, 0x55);
    struct Case {
        const char* what;
        Bytes bytes;
        std::int32_t count;
        std::vector<std::int32_t> offsets;
    };
    const Case cases[] = {
        {"empty file", {}, 0, {0}},
        {"shorter than a header", Bytes(687, 0), 0, {0}},
        {"one image, disk size = file length", one, 1, {0, size}},
        {"two images", fixture::encode({smallDisk(), smallDisk(0x10)}), 2, {0, size, 2 * size}},
        {"trailing bytes shorter than a header", trailing, 1, {0, size}},
        {"disk size 0 reads the same header again", fixture::encode(zero), 64, {0, 0, 0}},
        {"more than 64 images", fixture::encode(std::vector<Disk>(65, smallDisk())), 64,
         {0, size, 63 * size}},
        // The next image would start past 2^31 - 1: indexing stops there.
        {"disk size past 31 bits", fixture::encode(huge), 1, {0}},
        // The sizes add up to 2^32: read as signed they would step back to 0 and start over.
        {"sizes adding up to 2^32", fixture::encode({smallDisk(), [&] {
             Disk d = smallDisk();
             d.diskSize = 0x100000000 - one.size();
             return d;
         }()}), 2, {0, size, 0}},
        // The 64th image points past 2^31 - 1: where the search stopped has no slot to go to.
        {"64 images, the last pointing past 31 bits", [&] {
             std::vector<Disk> disks(63, smallDisk());
             disks.push_back(huge);
             return fixture::encode(disks);
         }(), 64, {0, size, 63 * size}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r;
        ASSERT_TRUE(r.open(c.bytes));
        EXPECT_EQ(r.image.imageCount(), c.count);
        EXPECT_EQ(r.image.imageOffset(0), c.offsets[0]);
        if (c.offsets.size() > 1) {
            EXPECT_EQ(r.image.imageOffset(1), c.offsets[1]);
        }
        if (c.offsets.size() > 2) {
            EXPECT_EQ(r.image.imageOffset(c.count == 64 ? 63 : 2), c.offsets[2]);
        }
        EXPECT_EQ(r.image.imageOffset(-1), -1);
        EXPECT_EQ(r.image.imageOffset(MaxImages), -1);
        EXPECT_EQ(r.image.diskSize(), 0) << "indexing wrote past its table";
        EXPECT_FALSE(r.image.selectImage(r.image.imageCount()));
    }
}

TEST(Open, FailsOnWhatCannotBeReadAsAFile) {
    Reader r;
    const std::size_t before = openDescriptors();
    EXPECT_FALSE(r.image.open(r.scratch.path("missing.d88").c_str()));
    EXPECT_FALSE(r.image.open(r.scratch.dir().c_str()));  // a directory: opens, then fails to read
    EXPECT_EQ(openDescriptors(), before) << "a failed open left its stream open";
    EXPECT_EQ(r.image.imageCount(), 0);
    EXPECT_FALSE(r.image.selectImage(0));
    // A failed read is this file's: the next file opens and reads as any other.
    ASSERT_TRUE(r.openSelected(fixture::encode(smallDisk())));
    EXPECT_EQ(r.image.imageCount(), 1);
    EXPECT_TRUE(r.image.close());
    EXPECT_EQ(openDescriptors(), before) << "close left the stream open";
}

TEST(Open, NullPathClosesAndReopeningStartsAfresh) {
    Reader r;
    ASSERT_TRUE(r.openSelected(fixture::encode({smallDisk(), smallDisk()})));
    EXPECT_EQ(r.image.imageCount(), 2);
    EXPECT_TRUE(r.image.open(nullptr));
    EXPECT_EQ(r.image.imageCount(), 0);
    EXPECT_EQ(r.image.mediaType(), -1);
    EXPECT_EQ(r.image.selectedImage(), -1);
    EXPECT_FALSE(r.image.selectImage(0));
    EXPECT_EQ(r.image.imageBase(), 0);  // a closed reader's selection is left as it was
    ASSERT_TRUE(r.open(fixture::encode(smallDisk())));
    EXPECT_EQ(r.image.imageCount(), 1);
    EXPECT_TRUE(r.image.close());
}

TEST(Select, LoadsTheHeaderOfTheChosenImage) {
    Disk second = smallDisk(0x10);
    second.name = "SECOND";
    second.tracks[0][0].data.assign(256, 0x77);
    const Bytes bytes = fixture::encode({smallDisk(), second});
    Reader r;
    ASSERT_TRUE(r.open(bytes));
    EXPECT_EQ(r.image.selectedImage(), -1);
    ASSERT_TRUE(r.image.selectImage(1));
    EXPECT_EQ(r.image.selectedImage(), 1);
    EXPECT_EQ(r.image.mediaType(), 0x10);
    EXPECT_STREQ(r.image.diskName(), "SECOND");
    EXPECT_EQ(r.image.imageBase(), static_cast<std::int32_t>(bytes.size() / 2));
    EXPECT_EQ(r.image.diskSize(), static_cast<std::int32_t>(bytes.size() / 2));
    unsigned char buf[256];
    ASSERT_EQ(r.image.readSector(0, 0, 0, 1, 1, buf, 256), 256);  // track offsets count from the image
    EXPECT_EQ(buf[0], 0x77);

    ASSERT_TRUE(r.image.selectImage(0));  // a second selection replaces every field
    EXPECT_EQ(r.image.mediaType(), MEDIA_2HD);
    EXPECT_STREQ(r.image.diskName(), "N88CUT TEST");
    EXPECT_EQ(r.image.imageBase(), 0);
    ASSERT_EQ(r.image.readSector(0, 0, 0, 1, 1, buf, 256), 256);
    EXPECT_EQ(buf[0], fixture::patternByte(0, 0, 1, 0));
}

TEST(Select, FailureResetsTheSelectionAndMakesTracksUnreachable) {
    for (std::int32_t index : {-1, 1, 64, INT32_MAX}) {
        SCOPED_TRACE(index);
        Reader r;
        ASSERT_TRUE(r.openSelected(fixture::encode(smallDisk())));
        EXPECT_FALSE(r.image.selectImage(index));
        EXPECT_EQ(r.image.mediaType(), -1);
        EXPECT_EQ(r.image.selectedImage(), -1);
        EXPECT_STREQ(r.image.diskName(), "");
        EXPECT_EQ(r.image.diskSize(), 0);
        EXPECT_EQ(r.image.imageBase(), -1);
        unsigned char buf[256];
        EXPECT_EQ(r.image.readSector(0, 0, 0, 1, 1, buf, 256), 0);
    }
}

TEST(Select, DiskNameKeepsSixteenBytesAtMost) {
    const std::pair<std::string, std::string> cases[] = {
        {"ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOP"},
        {std::string("AB\0CD", 5), "AB"},
        {"", ""},
    };
    for (const auto& [stored, shown] : cases) {
        Disk d = smallDisk();
        d.name = stored;
        Reader r;
        ASSERT_TRUE(r.openSelected(fixture::encode(d)));
        EXPECT_EQ(std::string(r.image.diskName()), shown);
    }
}

TEST(Select, NothingIsReadBeforeASelection) {
    Reader r;
    ASSERT_TRUE(r.open(fixture::encode(smallDisk())));
    unsigned char buf[1024];
    EXPECT_EQ(r.image.readSector(0, 0, 0, 1, 1, buf, 256), 0);
    EXPECT_EQ(r.image.readSectors(0, 0, 0, 1, 1, buf, 512), 0);
    EXPECT_EQ(r.image.readSectorIds(0, buf, 64), 0);
}

TEST(TrackLookup, AcceptsOffsetsUpToTheDiskSize) {
    struct Case {
        const char* what;
        std::int32_t track;
        std::int64_t entry;     // track table entry for `track`
        std::int64_t diskSize;  // -1: real size
        bool found;
    };
    const Case cases[] = {
        {"offset equal to the disk size", 1, 688, 688, true},
        {"offset one past the disk size", 1, 688, 687, false},
        {"absent track", 1, 0, -1, false},
        {"negative offset", 1, 0xFFFFFFF0, -1, false},
        {"disk size read as negative", 0, 688, 0x80000000, false},
        {"index below the table", -1, 688, -1, false},
        {"index past the table", 164, 688, -1, false},
        {"the table's last slot", 163, 688, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk d = smallDisk();
        if (c.track >= 0 && c.track < 164) d.offsets[c.track] = c.entry;
        d.diskSize = c.diskSize;
        Reader r;
        ASSERT_TRUE(r.openSelected(fixture::encode(d)));
        unsigned char buf[256];
        // The entry points at track 0's first record, so a passed lookup finds sector 1 there.
        EXPECT_EQ(r.image.readSector(c.track, 0, 0, 1, 1, buf, 256), c.found ? 256 : 0);
        EXPECT_EQ(r.image.readSectorIds(c.track, buf, 4), c.found ? 4 : 0);
    }
}

// Indices outside the tables answer 0, whatever the memory beside them holds: a track below 0 would
// read the image's base as its offset, and R outside 0..255 the walk's other fields.
TEST(ReadSector, IndicesOutsideTheTablesFindNothing) {
    // Image 1's base is a plausible track offset, and image 2's name reads as a record there.
    Disk named = smallDisk();
    named.name = "ABCDEFGHIJKLMNOP";
    const Bytes file = fixture::encode({smallDisk(), smallDisk(), named});
    Reader r;
    ASSERT_TRUE(r.open(file));
    ASSERT_TRUE(r.image.selectImage(1));
    unsigned char buf[512];
    EXPECT_EQ(r.image.readSector(-1, 'A', 'B', 'C', 'D', buf, 16), 0);
    EXPECT_EQ(r.image.readSectors(-1, 'A', 'B', 'C', 'D', buf, 16), 0);
    EXPECT_EQ(r.image.readSectorIds(-1, buf, 16), 0);
    // Sector 0 with 40 bytes and sector 1 with none: what a slot past the end would alias.
    Disk odd = smallDisk();
    odd.tracks[0] = {fixture::sector(0, 0, 0, 1), fixture::sector(0, 0, 1, 1)};
    odd.tracks[0][0].data.resize(40);
    odd.tracks[0][1].data.clear();
    ASSERT_TRUE(r.openSelected(fixture::encode(odd)));
    for (std::int32_t sector : {256, -1, 511}) {
        SCOPED_TRACE(sector);
        EXPECT_EQ(r.image.readSector(0, 0, 0, sector, 1, buf, 256), 0);
        EXPECT_EQ(r.image.readSectors(0, 0, 0, sector, 1, buf, 256), 0);
    }
}

TEST(ReadSector, FindsTheSectorByItsFourIdBytes) {
    struct Case {
        const char* what;
        Build build;
        std::int32_t c, h, r, n, limit;
        std::int32_t result;
        Bytes data;  // expected first bytes of dest
    };
    const Bytes s2 = fixture::pattern(0, 0, 2, 256);
    const Case cases[] = {
        {"plain", [](Disk&) {}, 0, 0, 2, 1, 256, 256, s2},
        {"limit below the data size", [](Disk&) {}, 0, 0, 2, 1, 100, 100, first(s2, 100)},
        {"limit 0", [](Disk&) {}, 0, 0, 2, 1, 0, 0, {}},
        {"negative limit", [](Disk&) {}, 0, 0, 2, 1, -1, 0, {}},
        {"same C, H, R, other N", [](Disk&) {}, 0, 0, 2, 2, 256, 0, {}},
        {"C past a byte never matches", [](Disk&) {}, 256, 0, 2, 1, 256, 0, {}},
        {"absent sector", [](Disk&) {}, 0, 0, 9, 1, 256, 0, {}},
        {"wanted record with count 0",
         [](Disk& d) { d.tracks[0][1].count = 0; }, 0, 0, 2, 1, 256, 0, {}},
        {"count 0 before the wanted one",
         [](Disk& d) { d.tracks[0][0].count = 0; }, 0, 0, 2, 1, 256, 0, {}},
        {"first of two equal ids wins",
         [](Disk& d) {
             Sector dup = d.tracks[0][1];
             dup.data.assign(256, 0x99);
             d.tracks[0].push_back(dup);
         },
         0, 0, 2, 1, 256, 256, s2},
        {"data size other than 128 << N is skipped by its size",
         [](Disk& d) { d.tracks[0][0].data.resize(100); }, 0, 0, 2, 1, 256, 256, s2},
        {"found sector with no data",
         [](Disk& d) { d.tracks[0][1].data.clear(); }, 0, 0, 2, 1, 256, 0, {}},
        // Counts that disagree: the walk runs on into the next track and finds sector 9 there.
        {"walk past the track",
         [](Disk& d) {
             for (Sector& s : d.tracks[0]) s.count = 9;
             d.tracks[1] = {fixture::sector(0, 0, 9, 1)};
         },
         0, 0, 9, 1, 256, 256, fixture::pattern(0, 0, 9, 256)},
        {"walk ends where position = count - 1",
         [](Disk& d) {
             for (Sector& s : d.tracks[0]) s.count = 2;
             d.tracks[1] = {fixture::sector(0, 0, 9, 1)};
         },
         0, 0, 9, 1, 256, 0, {}},
        {"file ends inside the data: what arrived counts",
         [](Disk& d) { d.tracks[0][2].sizeField = 300; }, 0, 0, 3, 1, 300, 256,
         fixture::pattern(0, 0, 3, 256)},
        {"each record's own count, by equality: 5, 1, 5 reach sector 3",
         [](Disk& d) { setCounts(d, {5, 1, 5}); }, 0, 0, 3, 1, 256, 256, fixture::pattern(0, 0, 3, 256)},
        {"each record's own count, by equality: 3, 2, 3 end at sector 2",
         [](Disk& d) { setCounts(d, {3, 2, 3}); }, 0, 0, 3, 1, 256, 0, {}},
        // The track starts where the image ends; the walk may go on past the disk size.
        {"walk past the disk size",
         [](Disk& d) { d.diskSize = 688; }, 0, 0, 3, 1, 256, 256, fixture::pattern(0, 0, 3, 256)},
        {"record cut short by the end of the file",
         [](Disk& d) { d.tail = {0, 0, 7}; for (Sector& s : d.tracks[0]) s.count = 9; },
         0, 0, 7, 1, 256, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r;
        ASSERT_TRUE(r.openSelected(fixture::encode(changed(smallDisk(), c.build))));
        unsigned char buf[512];
        std::memset(buf, 0xCC, sizeof buf);
        EXPECT_EQ(r.image.readSector(0, c.c, c.h, c.r, c.n, buf, c.limit), c.result);
        EXPECT_EQ(first(Bytes(buf, buf + sizeof buf), c.data.size()), c.data);
        EXPECT_EQ(buf[c.data.size()], 0xCC) << "wrote past what it returned";
    }
}

TEST(ReadSector, ReadsEverySectorOfARealisticDiskBackAsWritten) {
    Reader r;
    ASSERT_TRUE(r.openSelected(fixture::encode(fixture::systemDisk())));
    unsigned char buf[256];
    for (int t = 0; t < 154; ++t) {
        const int c = t >> 1, h = t & 1, n = t == 0 ? 0 : 1;
        for (int s = 26; s >= 1; --s) {  // backwards, so each read seeks behind the last one
            ASSERT_EQ(r.image.readSector(t, c, h, s, n, buf, 256), 128 << n) << t << "/" << s;
            Bytes want = fixture::pattern(c, h, s, 128 << n);
            if (t == 131 && s == 1) std::memcpy(want.data() + 139, "ERROR", 5);
            ASSERT_EQ(Bytes(buf, buf + (128 << n)), want) << t << "/" << s;
        }
    }
}

namespace {

// Tracks 0..3 (cylinders 0 and 1, both heads) with sectors 1..26 of 256 bytes.
Disk runDisk() {
    Disk d;
    for (int t = 0; t < 4; ++t) d.tracks[t] = fixture::track(t >> 1, t & 1, 1, 26, 1);
    return d;
}

Bytes join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(ReadSectors, StepsFromSectorToSectorAndSideToSide) {
    struct Case {
        const char* what;
        Build build;
        std::int32_t first, last;  // sector range
        std::int32_t track, r, n, length;
        std::int32_t result;
        Bytes data;
    };
    const Build asIs = [](Disk&) {};
    const Case cases[] = {
        {"three whole pieces and one of 240", asIs, 1, 26, 0, 11, 1, 1008, 1008,
         first(sectors(0, 0, 11, 14), 1008)},
        // Asking for the whole sector would come back short and end the run at 768.
        {"the last piece asks for 240 bytes only",
         [](Disk& d) { d.tracks[0][13].data.resize(240); }, 1, 26, 0, 11, 1, 1008, 1008,
         first(sectors(0, 0, 11, 14), 1008)},
        {"length 0", asIs, 1, 26, 0, 1, 1, 0, 0, {}},
        {"first sector absent", asIs, 1, 26, 0, 27, 1, 512, 0, {}},
        {"short sector ends the run, uncounted",
         [](Disk& d) { d.tracks[0][2].data.resize(128); }, 1, 26, 0, 1, 1, 1280, 512,
         sectors(0, 0, 1, 2)},
        {"size code past 23", asIs, 1, 26, 0, 1, 24, 512, 0, {}},
        {"size code 23, the largest", [](Disk& d) { d.tracks[0][0].n = 23; }, 1, 26, 0, 1, 23, 100,
         100, first(sectors(0, 0, 1, 1), 100)},
        // The next side's sector 255 is absent: what the first side said of its own must not count.
        {"sector 255 on one side only",
         [](Disk& d) { d.tracks[0].push_back(fixture::sector(0, 0, 255, 1)); }, 255, 255, 0, 255, 1,
         512, 256, fixture::pattern(0, 0, 255, 256)},
        // Sector 2's record comes first, with more data than a first block holds: sector 1 is found
        // in the next block, and sector 2's data lies before it.
        {"a sector read from before the block in hand",
         [](Disk& d) {
             Sector two = fixture::sector(0, 0, 2, 1);
             two.data.resize(20000, 0x22);
             d.tracks[0] = {two, fixture::sector(0, 0, 1, 1)};
         },
         1, 26, 0, 1, 1, 512, 512, join(sectors(0, 0, 1, 1), sectors(0, 0, 2, 2))},
        {"negative size code", asIs, 1, 26, 0, 1, -1, 512, 0, {}},
        {"range 1..26 stays on its side", asIs, 1, 26, 0, 1, 1, 20 * 256, 20 * 256,
         sectors(0, 0, 1, 20)},
        {"head 0 steps to head 1, same cylinder", asIs, 1, 16, 0, 1, 1, 20 * 256, 20 * 256,
         join(sectors(0, 0, 1, 16), sectors(0, 1, 1, 4))},
        {"head 1 steps to head 0, next cylinder", asIs, 1, 16, 1, 1, 1, 20 * 256, 20 * 256,
         join(sectors(0, 1, 1, 16), sectors(1, 0, 1, 4))},
        {"the next side restarts at the range's first sector", asIs, 3, 10, 0, 9, 1, 4 * 256, 4 * 256,
         join(sectors(0, 0, 9, 10), sectors(0, 1, 3, 4))},
        {"sector 26 steps to the next cylinder's sector 1", asIs, 1, 26, 1, 26, 1, 512, 512,
         join(sectors(0, 1, 26, 26), sectors(1, 0, 1, 1))},
        {"a start above the last sector never changes side", asIs, 1, 16, 0, 17, 1, 5 * 256,
         5 * 256, sectors(0, 0, 17, 21)},
        {"past the side's last sector the run stops", asIs, 1, 16, 0, 17, 1, 12 * 256, 10 * 256,
         sectors(0, 0, 17, 26)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r;
        ASSERT_TRUE(r.openSelected(fixture::encode(changed(runDisk(), c.build))));
        r.image.setSectorRange(c.first, c.last);
        Bytes buf(8192, 0xCC);
        const int cyl = c.track >> 1, head = c.track & 1;
        EXPECT_EQ(r.image.readSectors(c.track, cyl, head, c.r, c.n, buf.data(), c.length), c.result);
        EXPECT_EQ(first(buf, c.data.size()), c.data);
    }
}

TEST(ReadSectors, ASideHasSectorsOneToSixteenUntilToldOtherwise) {
    Reader r;
    ASSERT_TRUE(r.openSelected(fixture::encode(runDisk())));
    Bytes buf(20 * 256);
    EXPECT_EQ(r.image.readSectors(0, 0, 0, 1, 1, buf.data(), 20 * 256), 20 * 256);
    EXPECT_EQ(buf, join(sectors(0, 0, 1, 16), sectors(0, 1, 1, 4)));
}

TEST(ReadSectorIds, ListsFourBytesPerRecord) {
    struct Case {
        const char* what;
        Build build;
        std::int32_t limit, result;
    };
    const Case cases[] = {
        {"whole track", [](Disk&) {}, 64, 12},
        {"limit of 6 holds one entry", [](Disk&) {}, 6, 4},
        {"limit 0", [](Disk&) {}, 0, 0},
        {"negative limit", [](Disk&) {}, -4, 0},
        {"count 0 does not end the listing",
         [](Disk& d) { d.tracks[0][0].count = 0; d.tracks[0][1].count = 0; }, 64, 12},
        {"ends where position = count - 1",
         [](Disk& d) { d.tracks[0][0].count = 1; }, 64, 4},
        // Each record's own count, tested for equality: 5, 1, 5 lists all three; 3, 2, 3 ends at
        // the second.
        {"counts 5, 1, 5", [](Disk& d) { setCounts(d, {5, 1, 5}); }, 64, 12},
        {"counts 3, 2, 3", [](Disk& d) { setCounts(d, {3, 2, 3}); }, 64, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r;
        ASSERT_TRUE(r.openSelected(fixture::encode(changed(smallDisk(), c.build))));
        unsigned char buf[64] = {};
        ASSERT_EQ(r.image.readSectorIds(0, buf, c.limit), c.result);
        for (int i = 0; i < c.result / 4; ++i) {
            SectorId id;
            std::memcpy(&id, buf + 4 * i, sizeof id);
            EXPECT_EQ(id.c, 0);
            EXPECT_EQ(id.h, 0);
            EXPECT_EQ(id.r, i + 1);
            EXPECT_EQ(id.n, 1);
        }
    }
}

// Shapes that have made other readers of this format crash, hang or allocate without bound.
TEST(HostileImages, EveryOperationEndsWithABoundedResult) {
    struct Case {
        const char* what;
        Build build;
        std::int32_t sector;  // result of reading sector 2 of track 0, up to 256 bytes
        std::int32_t run;     // result of a 26-sector run from sector 1
        std::int32_t ids;     // result of listing track 0, up to 4096 bytes
    };
    auto zeroLength = [](Disk& d) {
        d.tracks[0].clear();
        for (int i = 0; i < 257; ++i) {
            Sector s = fixture::sector(0, 0, 100, 1);
            s.data.clear();
            s.count = 257;
            d.tracks[0].push_back(s);
        }
    };
    const Case cases[] = {
        {"sector count 65535", [](Disk& d) { for (Sector& s : d.tracks[0]) s.count = 65535; },
         256, 768, 12},
        {"257 zero-length records", zeroLength, 0, 0, 1028},
        {"disk size 0", [](Disk& d) { d.diskSize = 0; }, 0, 0, 0},
        {"track offset past the file", [](Disk& d) { d.offsets[0] = 0x10000; d.diskSize = 0x7FFFFFFF; },
         0, 0, 0},
        {"track offset at 2^31 - 1", [](Disk& d) { d.offsets[0] = 0x7FFFFFFF; d.diskSize = 0x7FFFFFFF; },
         0, 0, 0},
        {"data size past the end of the file",
         [](Disk& d) { d.tracks[0][1].sizeField = 65535; d.tracks[0].pop_back(); }, 256, 512, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r;
        ASSERT_TRUE(r.openSelected(fixture::encode(changed(smallDisk(), c.build))));
        r.image.setSectorRange(1, 26);
        Bytes buf(8192, 0);
        EXPECT_EQ(r.image.readSector(0, 0, 0, 2, 1, buf.data(), 256), c.sector);
        EXPECT_EQ(r.image.readSectors(0, 0, 0, 1, 1, buf.data(), 26 * 256), c.run);
        EXPECT_EQ(r.image.readSectorIds(0, buf.data(), 4096), c.ids);
    }
}

namespace {

void overwrite(const std::string& path, long at, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, at, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// A sparse file of `length` bytes with `bytes` written at `at`.
bool writeSparse(const std::string& path, std::int64_t length, std::int64_t at, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fseeko(f, at, SEEK_SET) == 0 && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = ok && fseeko(f, length - 1, SEEK_SET) == 0 && std::fputc(0, f) != EOF;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

// The reader keeps a block of the file between calls; a file changed in between must not be
// answered from it.
TEST(Reader, EachOperationSeesTheFileAsItIs) {
    const std::int64_t track0 = fixture::layout(smallDisk()).at(0);
    const long data2 = static_cast<long>(track0 + 272 + 16);  // sector 2's data
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        std::function<void(D88Image&)> check;
    };
    const Case cases[] = {
        {"a header no longer whole fails the selection, after the reset",
         [](const std::string& p) { std::filesystem::resize_file(p, 100); },
         [](D88Image& image) {
             EXPECT_FALSE(image.selectImage(0));
             EXPECT_EQ(image.mediaType(), -1);
             EXPECT_EQ(image.imageBase(), -1);
         }},
        {"a sector rewritten in place",
         [&](const std::string& p) { overwrite(p, data2, Bytes(256, 0x99)); },
         [](D88Image& image) {
             unsigned char buf[256] = {};
             EXPECT_EQ(image.readSector(0, 0, 0, 2, 1, buf, 256), 256);
             EXPECT_EQ(Bytes(buf, buf + 256), Bytes(256, 0x99));
         }},
        {"a run over a rewritten sector",
         [&](const std::string& p) { overwrite(p, data2, Bytes(256, 0x99)); },
         [](D88Image& image) {
             Bytes buf(768);
             EXPECT_EQ(image.readSectors(0, 0, 0, 1, 1, buf.data(), 768), 768);
             EXPECT_EQ(Bytes(buf.begin() + 256, buf.begin() + 512), Bytes(256, 0x99));
         }},
        {"a renumbered record",
         [&](const std::string& p) { overwrite(p, static_cast<long>(track0 + 2), {9}); },
         [](D88Image& image) {
             unsigned char ids[12] = {};
             EXPECT_EQ(image.readSectorIds(0, ids, 12), 12);
             EXPECT_EQ(ids[2], 9);
         }},
        {"a track cut off",
         [&](const std::string& p) { std::filesystem::resize_file(p, data2 + 100); },
         [](D88Image& image) {
             unsigned char buf[256];
             EXPECT_EQ(image.readSector(0, 0, 0, 3, 1, buf, 256), 0);
             EXPECT_EQ(image.readSector(0, 0, 0, 2, 1, buf, 256), 100);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r;
        ASSERT_TRUE(r.openSelected(fixture::encode(smallDisk())));
        unsigned char warm[1024];  // every operation once, so the reader holds what it would hold
        r.image.readSectors(0, 0, 0, 1, 1, warm, 768);
        r.image.readSectorIds(0, warm, 12);
        ASSERT_TRUE(r.image.selectImage(0));
        c.change(r.scratch.path("image.d88"));
        c.check(r.image);
    }
}

TEST(Open, CloseKeepsTheSelectionAndOpeningDoesNotResetIt) {
    Reader r;
    Disk d = smallDisk();
    d.name = "KEPT";
    ASSERT_TRUE(r.openSelected(fixture::encode(d)));
    const std::int32_t size = r.image.diskSize();
    EXPECT_TRUE(r.image.close());
    EXPECT_STREQ(r.image.diskName(), "KEPT");
    EXPECT_EQ(r.image.imageBase(), 0);
    EXPECT_EQ(r.image.diskSize(), size);
    // Reopened without a selection, the kept track table still finds the sector.
    ASSERT_TRUE(r.image.open(r.scratch.path("image.d88").c_str()));
    unsigned char buf[256];
    EXPECT_EQ(r.image.readSector(0, 0, 0, 1, 1, buf, 256), 256);
}

TEST(Open, AfterANullPathAnotherFileIsReadAfresh) {
    Reader r;
    ASSERT_TRUE(r.openSelected(fixture::encode(smallDisk())));
    EXPECT_TRUE(r.image.open(nullptr));
    Disk other = smallDisk(0x10);
    other.name = "OTHER";
    ASSERT_TRUE(r.image.open(r.scratch.write("other.d88", fixture::encode(other)).c_str()));
    ASSERT_TRUE(r.image.selectImage(0));
    EXPECT_EQ(r.image.mediaType(), 0x10);
    EXPECT_STREQ(r.image.diskName(), "OTHER");
}

TEST(Index, WhereTheSearchStoppedBelongsToThisFile) {
    Reader r;
    ASSERT_TRUE(r.open(fixture::encode({smallDisk(), smallDisk(), smallDisk()})));
    ASSERT_EQ(r.image.imageCount(), 3);
    Disk huge = smallDisk();
    huge.diskSize = 0x80000000;  // the next image would start at 2^31
    ASSERT_TRUE(r.open(fixture::encode(huge)));
    EXPECT_EQ(r.image.imageCount(), 1);
    EXPECT_EQ(r.image.imageOffset(1), INT32_MIN);  // 2^31, as 32 bits hold it
}

// Nothing at or past byte 2^31 - 1 is read. Sparse files make these cheap.
TEST(Limits, NothingIsReadAtOrPastTwoToTheThirtyOneMinusOne) {
    constexpr std::int64_t Max = INT32_MAX;
    struct Case {
        const char* what;
        std::int64_t record;  // file offset of the sector's record
        std::int32_t result;
    };
    const Case cases[] = {
        {"data ending at 2^31 - 2", Max - 16 - 256, 256},
        {"data crossing 2^31 - 1", Max - 16 - 255, 255},
        {"data starting at 2^31 - 1", Max - 16, 0},
        {"record crossing 2^31 - 1", Max - 15, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk d = smallDisk();
        d.offsets[5] = c.record;
        d.diskSize = Max;
        Bytes head = fixture::encode(d);
        Sector s = fixture::sector(9, 9, 1, 1);
        s.count = 1;
        Bytes record = fixture::encode([&] { Disk one; one.tracks[0] = {s}; return one; }());
        record.erase(record.begin(), record.begin() + 688);  // the record and its data alone
        Reader r;
        const std::string path = r.scratch.path("big.d88");
        ASSERT_TRUE(writeSparse(path, Max + 4096, c.record, record));
        overwrite(path, 0, head);
        ASSERT_TRUE(r.image.open(path.c_str()));
        ASSERT_TRUE(r.image.selectImage(0));
        unsigned char buf[256];
        EXPECT_EQ(r.image.readSector(5, 9, 9, 1, 1, buf, 256), c.result);
    }
    // Indexing: a header ending at 2^31 - 2 is an image; at 2^31 - 1 the search stops.
    for (std::int64_t second : {Max - 688, Max}) {
        SCOPED_TRACE(second);
        Disk d = smallDisk();
        d.diskSize = second;
        Reader r;
        const std::string path = r.scratch.path("big.d88");
        ASSERT_TRUE(writeSparse(path, Max + 4096, second, fixture::encode(smallDisk())));
        overwrite(path, 0, fixture::encode(d));
        ASSERT_TRUE(r.image.open(path.c_str()));
        EXPECT_EQ(r.image.imageCount(), second < Max ? 2 : 1);
    }
}

namespace {

// The walk as the format's rules state it, over the file's bytes: what the reader must agree with.
class ReferenceWalk {
public:
    ReferenceWalk(const Bytes& file, std::int64_t base, std::int32_t first, std::int32_t last)
        : file_(file), base_(base), first_(first), last_(last),
          end_(std::min<std::int64_t>(static_cast<std::int64_t>(file.size()), INT32_MAX)) {}

    std::int32_t readSector(std::int32_t track, std::int32_t c, std::int32_t h, std::int32_t r,
                            std::int32_t n, std::uint8_t* dest, std::int32_t limit) const {
        if (limit < 0 || track < 0 || track >= TrackSlots) return 0;
        const std::int32_t offset = readLE32(&file_[base_ + 32 + 4 * track]);
        if (offset <= 0 || offset > readLE32(&file_[base_ + 28])) return 0;
        std::int64_t at = base_ + offset;
        for (std::int64_t i = 0;; ++i) {
            if (at + 16 > end_) return 0;
            const std::uint8_t* record = &file_[at];
            const std::int32_t count = readLE16(record + 4), size = readLE16(record + 14);
            if (count == 0) return 0;
            if (record[0] == c && record[1] == h && record[2] == r && record[3] == n) {
                const std::int64_t arrived = std::clamp<std::int64_t>(end_ - at - 16, 0, std::min(size, limit));
                std::copy_n(record + 16, arrived, dest);
                return static_cast<std::int32_t>(arrived);
            }
            at += 16 + size;
            if (i == count - 1) return 0;
        }
    }

    std::int32_t readSectors(std::int32_t track, std::int32_t c, std::int32_t h, std::int32_t r,
                             std::int32_t n, std::uint8_t* dest, std::int32_t length) const {
        std::int32_t piece = 128 << n, total = 0;
        while (total < length) {
            piece = std::min(piece, length - total);
            if (readSector(track, c, h, r, n, dest, piece) < piece) return total;
            dest += piece;
            total += piece;
            if (r == last_) {
                ++track;
                if (h == 0) {
                    h = 1;
                } else {
                    h = 0;
                    ++c;
                }
                r = first_;
            } else {
                ++r;
            }
        }
        return total;
    }

private:
    const Bytes& file_;
    std::int64_t base_;
    std::int32_t first_, last_;
    std::int64_t end_;
};

// A track of 1 to 12 records with the quirks real images have: IDs of other sides, duplicates,
// counts that disagree or are 0, data sizes unlike 128 << N.
fixture::Track randomTrack(std::mt19937& rng, int c, int h) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    fixture::Track t(1 + pick(12));
    for (Sector& s : t) {
        s.c = pick(8) == 0 ? c + 1 : c;
        s.h = pick(8) == 0 ? 1 - h : h;
        s.r = 1 + pick(8);
        s.n = pick(4) == 0 ? pick(3) : 1;
        if (pick(3) == 0) s.count = pick(4) == 0 ? 0 : pick(14);
        const int sizes[] = {0, 1 + pick(300), 128 << s.n, 128 << s.n, 128 << s.n};
        s.data = fixture::pattern(s.c, s.h, s.r + pick(100), sizes[pick(5)]);
    }
    return t;
}

}  // namespace

// The reader answers a run from what it learned walking the track once; whatever the track holds,
// that must be exactly what walking it afresh for every sector gives.
TEST(ReadSectors, AgreeWithAFreshWalkForEverySector) {
    std::mt19937 rng(20261213);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int tracks = 0, runs = 0;
    Scratch scratch;
    const std::string path = scratch.path("random.d88");
    while (tracks < 10000) {
        std::vector<Disk> disks(MaxImages);
        for (Disk& d : disks) {
            d.tracks[0] = randomTrack(rng, 0, 0);
            d.tracks[1] = randomTrack(rng, 0, 1);
            tracks += 2;
        }
        Bytes file = fixture::encode(disks);
        if (pick(2) == 0) {  // the file ends inside the last image's tracks
            const std::size_t last = file.size() - fixture::encode(disks.back()).size();
            file.resize(last + 688 + pick(static_cast<int>(file.size() - last - 688)));
        }
        ASSERT_TRUE(fixture::writeFile(path, file));
        D88Image image;
        ASSERT_TRUE(image.open(path.c_str()));
        ASSERT_EQ(image.imageCount(), MaxImages);
        for (std::int32_t i = 0; i < MaxImages; ++i) {
            ASSERT_TRUE(image.selectImage(i));
            const std::int32_t first = 1 + pick(2), last = 3 + pick(6);
            image.setSectorRange(first, last);
            const ReferenceWalk ref(file, image.imageBase(), first, last);
            for (int q = 0; q < 4; ++q, ++runs) {
                const std::int32_t track = pick(2), c = pick(6) == 0 ? 1 : 0, r = pick(10);
                const std::int32_t n = pick(4) == 0 ? pick(3) : 1, length = pick(3000);
                Bytes got(3000, 0xCC), want(3000, 0xCC);
                const std::int32_t result = image.readSectors(track, c, track, r, n, got.data(), length);
                ASSERT_EQ(result, ref.readSectors(track, c, track, r, n, want.data(), length))
                    << "image " << i << " track " << track << " c " << c << " r " << r << " n " << n
                    << " length " << length;
                ASSERT_EQ(got, want) << "image " << i << " track " << track << " r " << r;
            }
        }
    }
    RecordProperty("runs", runs);
}

namespace {

// Counts the bytes the reader takes from the file, through the stream it opens.
std::int64_t BytesRead = 0;

std::FILE* countingOpen(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    return f != nullptr ? watchedStream(f, nullptr, [](std::int64_t n) { BytesRead += n; }) : nullptr;
}

}  // namespace

// A crafted track puts its sectors behind a long chain of other records; a run must not walk
// that chain once per sector.
TEST(ReadSectors, ARunWalksItsTrackOnce) {
    Disk d;
    Sector filler = fixture::sector(50, 0, 1, 1);
    filler.data.assign(1000, 0xE5);
    filler.count = 9999;
    for (int i = 0; i < 2000; ++i) d.tracks[0].push_back(filler);
    for (int r = 1; r <= 16; ++r) {
        d.tracks[0].push_back(fixture::sector(0, 0, r, 1));
        d.tracks[0].back().count = 9999;
    }
    d.tracks[1] = d.tracks[0];
    for (int i = 2000; i < 2016; ++i) d.tracks[1][i] = fixture::sector(0, 1, i - 1999, 1);
    Scratch scratch;
    const Bytes file = fixture::encode(d);
    const std::string path = scratch.write("chain.d88", file);
    D88Image image(countingOpen);
    ASSERT_TRUE(image.open(path.c_str()));
    ASSERT_TRUE(image.selectImage(0));
    image.setSectorRange(1, 16);
    Bytes buf(32 * 256);
    BytesRead = 0;
    // All 16 sectors of track 0, then 16 of track 1: each track walked once.
    ASSERT_EQ(image.readSectors(0, 0, 0, 1, 1, buf.data(), 32 * 256), 32 * 256);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 512), sectors(0, 0, 1, 2));
    EXPECT_LE(BytesRead, static_cast<std::int64_t>(file.size()) + 512 * 1024) << "of " << file.size();
}

// The stream remembers that it met the end of the file; a file that has grown since must still be
// read from there.
TEST(Reader, ReadsWhatWasAppendedAfterTheEndWasMet) {
    Disk d = smallDisk();
    d.tracks[1] = fixture::track(0, 1, 1, 3, 1);
    const Bytes whole = fixture::encode(d);
    const std::size_t track1 = static_cast<std::size_t>(fixture::layout(d).at(1));
    Reader r;
    ASSERT_TRUE(r.openSelected(Bytes(whole.begin(), whole.begin() + track1)));
    unsigned char buf[256];
    ASSERT_EQ(r.image.readSector(0, 0, 0, 3, 1, buf, 256), 256);  // the read that meets the end
    EXPECT_EQ(r.image.readSector(1, 0, 1, 1, 1, buf, 256), 0);
    std::FILE* f = std::fopen(r.scratch.path("image.d88").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fwrite(whole.data() + track1, 1, whole.size() - track1, f);
    std::fclose(f);
    EXPECT_EQ(r.image.readSector(1, 0, 1, 1, 1, buf, 256), 256);
}

namespace {

// Counts the bytes this process reads (rchar in /proc/self/io). A sample counts the reads before
// it, not its own, which the next sample then shows and leaves out.
class ReadCounter {
public:
    ReadCounter() : start_(sample()), own_(lastRead_) {}
    std::int64_t since() { return sample() - start_ - own_; }

private:
    std::int64_t sample() {
        char text[1024];
        const int fd = ::open("/proc/self/io", O_RDONLY);
        const ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
        if (fd >= 0) ::close(fd);
        if (n <= 0) return -1;
        lastRead_ = n;
        text[n] = '\0';
        const char* rchar = std::strstr(text, "rchar: ");
        return rchar != nullptr ? std::atoll(rchar + 7) : -1;
    }
    std::int64_t lastRead_ = 0;
    std::int64_t start_, own_;
};

// A 4 MiB image whose track 0 is one record with `firstData` bytes of data, then sector 1, then a
// long run of other records: every block the reader asks for is as long as it asked.
Bytes longTrack(int firstData) {
    Disk d;
    Sector other = fixture::sector(9, 9, 9, 1);
    other.data.assign(1000, 0xE5);
    d.tracks[0] = {other, fixture::sector(0, 0, 1, 1)};
    d.tracks[0][0].data.resize(static_cast<std::size_t>(firstData), 0xE5);
    for (int i = 0; i < 4000; ++i) d.tracks[0].push_back(other);
    for (Sector& s : d.tracks[0]) s.count = 9999;
    return fixture::encode(d);
}

}  // namespace

// What the reader takes from the file, counted by the system, not by time: a small block after a
// jump (an operation's start, a long skip), whole blocks while a walk goes on, no stream buffer.
TEST(Reader, ReadsTheBlocksItNeedsAndNoMore) {
    if (std::ifstream("/proc/self/io").peek() == EOF) GTEST_SKIP() << "no /proc/self/io here";
    constexpr std::int64_t Small = 16 * 1024, Whole = 256 * 1024;
    struct Case {
        const char* what;
        int firstData;       // data bytes of the record before sector 1
        std::int64_t bytes;  // what one read of sector 1 takes
    };
    const Case cases[] = {
        {"sector 1 inside the first block", 100, Small},
        // The next record starts just past the first block: the walk goes on with a whole block.
        {"a short skip past the first block", static_cast<int>(Small), Small + Whole},
        // It starts well past it: a jump, and a small block again.
        {"a long skip", 40000, Small + Small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r;
        const Bytes file = longTrack(c.firstData);
        ASSERT_GT(file.size(), 3u << 20);
        ASSERT_TRUE(r.openSelected(file));
        unsigned char buf[256];
        ReadCounter counter;
        ASSERT_EQ(r.image.readSector(0, 0, 0, 1, 1, buf, 256), 256);
        EXPECT_EQ(counter.since(), c.bytes);
        ASSERT_EQ(Bytes(buf, buf + 256), sectors(0, 0, 1, 1));
    }
}
