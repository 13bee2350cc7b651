// The format, the index, the selection and the sector operations: what the reader answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "reader_fixture.h"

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
    second.protect = 0x10;
    second.tracks[0][0].data.assign(256, 0x77);
    const Bytes bytes = fixture::encode({smallDisk(), second});
    Reader r;
    ASSERT_TRUE(r.open(bytes));
    EXPECT_EQ(r.image.selectedImage(), -1);
    ASSERT_TRUE(r.image.selectImage(1));
    EXPECT_EQ(r.image.selectedImage(), 1);
    EXPECT_EQ(r.image.mediaType(), 0x10);
    EXPECT_EQ(r.image.writeProtect(), 0x10);
    EXPECT_STREQ(r.image.diskName(), "SECOND");
    EXPECT_EQ(r.image.imageBase(), static_cast<std::int32_t>(bytes.size() / 2));
    EXPECT_EQ(r.image.diskSize(), static_cast<std::int32_t>(bytes.size() / 2));
    unsigned char buf[256];
    ASSERT_EQ(r.image.readSector(0, 0, 0, 1, 1, buf, 256), 256);  // track offsets count from the image
    EXPECT_EQ(buf[0], 0x77);

    ASSERT_TRUE(r.image.selectImage(0));  // a second selection replaces every field
    EXPECT_EQ(r.image.mediaType(), MEDIA_2HD);
    EXPECT_EQ(r.image.writeProtect(), 0);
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
        EXPECT_EQ(r.image.writeProtect(), -1);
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

// Runs read together are each what readSectors gives alone, whatever track the run before read.
TEST(ReadRuns, EachRunIsWhatReadSectorsGivesAlone) {
    Disk d = runDisk();
    fixture::erase(d, 0, 13);
    fixture::find(d, 1, 5)->data.resize(100);
    // Sector 1 again with 128 bytes; a track 4 whose records say cylinder 0, head 0, with bytes of
    // their own.
    d.tracks[0].push_back(fixture::sector(0, 0, 1, 0));
    d.tracks[0].back().data.assign(128, 0x33);
    d.tracks[4] = fixture::track(0, 0, 1, 26, 1);
    for (Sector& s : d.tracks[4]) s.data.assign(256, 0x44);
    struct Run { const char* what; std::int32_t track, c, h, r, n, length; };
    const Run runs[] = {
        {"sectors 1-10", 0, 0, 0, 1, 1, 2560},
        {"on from the same walk, past a missing sector", 0, 0, 0, 11, 1, 1008},
        {"another track", 1, 0, 1, 1, 1, 20 * 256},
        {"back to the first track", 0, 0, 0, 15, 1, 11 * 256},
        {"across to the next side", 2, 1, 0, 20, 1, 12 * 256},
        {"the same track, another head asked", 3, 1, 0, 1, 1, 256},
        {"another track with the same ids", 4, 0, 0, 1, 1, 256},
        {"back to the track whose ids it shares", 0, 0, 0, 1, 1, 256},
        {"the same sector, another size code", 0, 0, 0, 1, 0, 128},
        {"a track not in the table", 9, 4, 1, 1, 1, 256},
        {"a sector the track lacks", 0, 0, 0, 30, 1, 256},
        {"a size code no run can have", 0, 0, 0, 1, 24, 256},
        {"nothing asked", 0, 0, 0, 1, 1, 0},
    };
    constexpr std::int32_t Count = sizeof runs / sizeof runs[0];
    Reader r;
    ASSERT_TRUE(r.openSelected(fixture::encode(d)));
    r.image.setSectorRange(1, 26);
    std::vector<Bytes> together(Count, Bytes(8192, 0)), alone(Count, Bytes(8192, 0));
    D88Image::Run asked[Count];
    std::int32_t whole = 0;
    for (std::int32_t i = 0; i < Count; ++i) {
        const Run& u = runs[i];
        asked[i] = {u.track, u.c, u.h, u.r, u.n, together[i].data(), u.length, -1};
    }
    const std::int32_t wholeTogether = r.image.readRuns(asked, Count);
    for (std::int32_t i = 0; i < Count; ++i) {
        const Run& u = runs[i];
        SCOPED_TRACE(u.what);
        const std::int32_t read = r.image.readSectors(u.track, u.c, u.h, u.r, u.n, alone[i].data(), u.length);
        whole += read == u.length ? 1 : 0;
        EXPECT_EQ(asked[i].read, read);
        EXPECT_EQ(together[i], alone[i]);
    }
    EXPECT_EQ(wholeTogether, whole);
    EXPECT_EQ(whole, 7);  // 1-10, 15-25, across the sides, sector 1 of three kinds, and nothing asked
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

