// How the reader takes bytes from the file: each operation afresh, in blocks no larger than it
// needs, never at or past 2^31 - 1, and through a program's own positioned read where given.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "reader_fixture.h"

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

std::string PositionedPath;  // the file a test's positioned read opens by name

// What a program hands in: one pread where the stream takes a seek and a read.
std::int32_t positionedRead(std::FILE* f, std::int64_t offset, unsigned char* dest, std::int32_t count) {
    const ssize_t n = pread(fileno(f), dest, static_cast<std::size_t>(count), static_cast<off_t>(offset));
    return static_cast<std::int32_t>(n);
}

// The reader's two ways to the file: its stream, and a positioned read handed in.
const std::pair<const char*, D88Image::ReadAt> Ways[] = {{"stream", nullptr}, {"positioned read", positionedRead}};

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
        {"runs read together over a rewritten sector",
         [&](const std::string& p) { overwrite(p, data2, Bytes(256, 0x99)); },
         [](D88Image& image) {
             Bytes buf(512);
             D88Image::Run runs[] = {{0, 0, 0, 1, 1, buf.data(), 256, 0}, {0, 0, 0, 2, 1, buf.data() + 256, 256, 0}};
             EXPECT_EQ(image.readRuns(runs, 2), 2);
             EXPECT_EQ(Bytes(buf.begin() + 256, buf.end()), Bytes(256, 0x99));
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
    for (const auto& [way, readAt] : Ways) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + way);
        Reader r(readAt);
        ASSERT_TRUE(r.openSelected(fixture::encode(smallDisk())));
        unsigned char warm[1024];  // every operation once, so the reader holds what it would hold
        r.image.readSectors(0, 0, 0, 1, 1, warm, 768);
        r.image.readSectorIds(0, warm, 12);
        ASSERT_TRUE(r.image.selectImage(0));
        c.change(r.scratch.path("image.d88"));
        c.check(r.image);
    }
    }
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

// Areas of one crafted track read as one operation walk its chain once, not once per area.
TEST(ReadRuns, RunsOnOneTrackShareItsWalk) {
    Disk d;
    Sector filler = fixture::sector(50, 0, 1, 1);
    filler.data.assign(1000, 0xE5);
    for (int i = 0; i < 2000; ++i) d.tracks[0].push_back(filler);
    for (int r = 1; r <= 26; ++r) d.tracks[0].push_back(fixture::sector(0, 0, r, 1));
    for (Sector& s : d.tracks[0]) s.count = 9999;
    Scratch scratch;
    const Bytes file = fixture::encode(d);
    D88Image image(countingOpen);
    ASSERT_TRUE(image.open(scratch.write("chain.d88", file).c_str()));
    ASSERT_TRUE(image.selectImage(0));
    image.setSectorRange(1, 26);
    Bytes buf(26 * 256);
    D88Image::Run runs[] = {{0, 0, 0, 1, 1, buf.data(), 10 * 256, 0},
                            {0, 0, 0, 11, 1, buf.data() + 10 * 256, 4 * 256, 0},
                            {0, 0, 0, 15, 1, buf.data() + 14 * 256, 12 * 256, 0}};
    BytesRead = 0;
    ASSERT_EQ(image.readRuns(runs, 3), 3);
    EXPECT_EQ(buf, sectors(0, 0, 1, 26));
    EXPECT_LE(BytesRead, static_cast<std::int64_t>(file.size()) + 512 * 1024) << "of " << file.size();
}

// The stream remembers that it met the end of the file; a file that has grown since must still be
// read from there.
TEST(Reader, ReadsWhatWasAppendedAfterTheEndWasMet) {
    Disk d = smallDisk();
    d.tracks[1] = fixture::track(0, 1, 1, 3, 1);
    const Bytes whole = fixture::encode(d);
    const std::size_t track1 = static_cast<std::size_t>(fixture::layout(d).at(1));
    for (const auto& [way, readAt] : Ways) {
    SCOPED_TRACE(way);
    Reader r(readAt);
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
}

namespace {

// A stream whose next read fails (EIO) when told to, as a network file or a bad block does once.
bool FailNextRead = false;
std::FILE* failingOnceOpen(const char* path) {
    std::FILE* inner = std::fopen(path, "rb");
    if (inner == nullptr) return nullptr;
    cookie_io_functions_t io{};
    io.read = [](void* cookie, char* buf, std::size_t size) -> ssize_t {
        if (FailNextRead) {
            FailNextRead = false;
            errno = EIO;
            return -1;
        }
        return static_cast<ssize_t>(std::fread(buf, 1, size, static_cast<std::FILE*>(cookie)));
    };
    io.seek = [](void* cookie, off64_t* offset, int whence) -> int {
        auto* f = static_cast<std::FILE*>(cookie);
        if (fseeko(f, *offset, whence) != 0) return -1;
        *offset = ftello(f);
        return 0;
    };
    io.close = [](void* cookie) -> int { return std::fclose(static_cast<std::FILE*>(cookie)); };
    return fopencookie(inner, "rb", io);
}

}  // namespace

// The stream keeps its error indicator until it is cleared: a read that failed once must not fail
// every read after it, each of which meets the end of this small file.
TEST(Reader, AReadThatFailedFailsOnlyItsOwnOperation) {
    Scratch scratch;
    D88Image image(failingOnceOpen);
    ASSERT_TRUE(image.open(scratch.write("image.d88", fixture::encode(smallDisk())).c_str()));
    ASSERT_TRUE(image.selectImage(0));
    unsigned char buf[256];
    FailNextRead = true;
    EXPECT_EQ(image.readSector(0, 0, 0, 2, 1, buf, 256), 0);
    ASSERT_EQ(image.readSector(0, 0, 0, 2, 1, buf, 256), 256);
    EXPECT_EQ(Bytes(buf, buf + 256), fixture::pattern(0, 0, 2, 256));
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

// A 4 MiB image whose track 0 is `links` records with `firstData` bytes of data each, then sector
// 1, then a long run of other records: every block the reader asks for is as long as it asked.
Bytes longTrack(int firstData, int links) {
    Disk d;
    Sector other = fixture::sector(9, 9, 9, 1);
    other.data.assign(1000, 0xE5);
    Sector link = other;
    link.data.resize(static_cast<std::size_t>(firstData), 0xE5);
    d.tracks[0].assign(static_cast<std::size_t>(links), link);
    d.tracks[0].push_back(fixture::sector(0, 0, 1, 1));
    for (int i = 0; i < 4000; ++i) d.tracks[0].push_back(other);
    for (Sector& s : d.tracks[0]) s.count = 9999;
    return fixture::encode(d);
}

}  // namespace

// What the reader takes from the file, counted by the system, not by time: a small block at an
// operation's start, only a record's header after a long skip, blocks that grow while a walk goes
// on, no stream buffer.
TEST(Reader, ReadsTheBlocksItNeedsAndNoMore) {
    if (std::ifstream("/proc/self/io").peek() == EOF) GTEST_SKIP() << "no /proc/self/io here";
    constexpr std::int64_t Small = 16 * 1024, Whole = 256 * 1024;
    struct Case {
        const char* what;
        int firstData;       // data bytes of each record before sector 1
        int links;           // how many such records
        std::int64_t bytes;  // what one read of sector 1 takes
    };
    const Case cases[] = {
        {"sector 1 inside the first block", 100, 1, Small},
        // The next record starts just past the first block: the walk goes on with a whole block.
        {"a short skip past the first block", static_cast<int>(Small), 1, Small + Whole},
        // It starts well past it: a jump, which reads sector 1's header alone; its data, from
        // there on, a small block.
        {"a long skip", 40000, 1, Small + 16 + Small},
        {"a chain of 64 long records", 40000, 64, Small + 64 * 16 + Small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r;
        const Bytes file = longTrack(c.firstData, c.links);
        ASSERT_GT(file.size(), 3u << 20);
        ASSERT_TRUE(r.openSelected(file));
        unsigned char buf[256];
        ReadCounter counter;
        ASSERT_EQ(r.image.readSector(0, 0, 0, 1, 1, buf, 256), 256);
        EXPECT_EQ(counter.since(), c.bytes);
        ASSERT_EQ(Bytes(buf, buf + 256), sectors(0, 0, 1, 1));
    }
}

// Handed a positioned read, the reader reads the file through it alone, and gets the same answers.
TEST(Reader, APositionedReadHandedInTakesEveryRead) {
    static std::int64_t viaStream, viaHook;
    viaStream = viaHook = 0;
    D88Image::Opener countingOpen = [](const char* path) -> std::FILE* {
        std::FILE* f = std::fopen(path, "rb");
        return f != nullptr ? watchedStream(f, nullptr, [](std::int64_t n) { viaStream += n; }) : nullptr;
    };
    D88Image::ReadAt countingRead = [](std::FILE*, std::int64_t offset, unsigned char* dest,
                                       std::int32_t count) -> std::int32_t {
        // The stream is a cookie without a descriptor here: the file is read by its name.
        std::FILE* f = std::fopen(PositionedPath.c_str(), "rb");
        std::int32_t n = -1;
        if (f != nullptr && fseeko(f, offset, SEEK_SET) == 0) {
            n = static_cast<std::int32_t>(std::fread(dest, 1, static_cast<std::size_t>(count), f));
        }
        if (f != nullptr) std::fclose(f);
        viaHook += n > 0 ? n : 0;
        return n;
    };
    Scratch scratch;
    Disk d = smallDisk();
    d.name = "HOOKED";
    PositionedPath = scratch.write("image.d88", fixture::encode({smallDisk(), d}));
    D88Image image(countingOpen, countingRead);
    ASSERT_TRUE(image.open(PositionedPath.c_str()));
    EXPECT_EQ(image.imageCount(), 2);
    ASSERT_TRUE(image.selectImage(1));
    EXPECT_STREQ(image.diskName(), "HOOKED");
    Bytes buf(768);
    EXPECT_EQ(image.readSectors(0, 0, 0, 1, 1, buf.data(), 768), 768);
    EXPECT_EQ(buf, sectors(0, 0, 1, 3));
    EXPECT_EQ(viaStream, 0);
    EXPECT_GT(viaHook, 0);
}
