#include <gtest/gtest.h>

#include <cstring>
#include <functional>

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
    }
}

TEST(Open, FailsOnWhatCannotBeReadAsAFile) {
    Reader r;
    EXPECT_FALSE(r.image.open(r.scratch.path("missing.d88").c_str()));
    EXPECT_FALSE(r.image.open(r.scratch.dir().c_str()));  // a directory
    EXPECT_EQ(r.image.imageCount(), 0);
    EXPECT_FALSE(r.image.selectImage(0));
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
        {"negative size code", asIs, 1, 26, 0, 1, -1, 512, 0, {}},
        {"range 1..26 stays on its side", asIs, 1, 26, 0, 1, 1, 20 * 256, 20 * 256,
         sectors(0, 0, 1, 20)},
        {"head 0 steps to head 1, same cylinder", asIs, 1, 16, 0, 1, 1, 20 * 256, 20 * 256,
         join(sectors(0, 0, 1, 16), sectors(0, 1, 1, 4))},
        {"head 1 steps to head 0, next cylinder", asIs, 1, 16, 1, 1, 1, 20 * 256, 20 * 256,
         join(sectors(0, 1, 1, 16), sectors(1, 0, 1, 4))},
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
