// cutFile and runs inside the tool's own process: what the command line never exercises.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>

#include "d88fixture.h"
#include "n88cut.h"
#include "scratch.h"

namespace {

// Cuts the system disk once in a scratch folder, which leaves the tool's image open for cutFile.
class CutFile : public ::testing::Test {
protected:
    void SetUp() override {
        fixture::writeFile(scratch.path("disk.d88"), fixture::encode(fixture::systemDisk()));
        ASSERT_EQ(chdir(scratch.dir().c_str()), 0);
        char program[] = "n88cut", image[] = "disk.d88";
        char* argv[] = {program, image, nullptr};
        ASSERT_EQ(n88cutMain(2, argv), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(home.c_str()), 0); }

    std::string home = std::filesystem::current_path().string();
    Scratch scratch;
};

}  // namespace

TEST_F(CutFile, WritesTheBytesFromSkipOn) {
    const fixture::Bytes sector4 = fixture::sectors(65, 1, 4, 4);
    struct Case { std::int32_t track, r, skip, length; bool written; fixture::Bytes data; };
    const Case cases[] = {
        {131, 2, 256, 512, true, fixture::sectors(65, 1, 3, 4)},
        {131, 1, 1000, 24, true, fixture::Bytes(sector4.begin() + 232, sector4.end())},
        // Sector 27 does not exist: the run is short, nothing is written.
        {131, 27, 256, 512, false, {}},
        // The disk's last side: sectors 25 and 26 arrive, as many bytes as the file takes, but the
        // skipped bytes too would need a sector past them.
        {153, 25, 256, 512, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skip);
        std::filesystem::remove("OUT");
        EXPECT_EQ(cutFile("OUT", c.track, c.track >> 1, c.track & 1, c.r, 1, c.skip, c.length), c.written);
        EXPECT_EQ(std::filesystem::exists("OUT"), c.written);
        if (c.written) {
            EXPECT_EQ(readAll("OUT"), c.data);
        }
    }
}

TEST_F(CutFile, ClosesEachOutputAfterItsWrite) {
    const std::size_t before = openDescriptors();
    for (const char* name : {"A", "B", "C", "A"}) {
        EXPECT_TRUE(cutFile(name, 132, 66, 0, 1, 1, 0, 5120));
    }
    EXPECT_EQ(openDescriptors(), before);
}

namespace {

// The passes of the run so far, each seen as a read that jumps to the first record of track 131 or
// 132: a pass reads every area in one operation, track 131's first, and the second pass reads them
// all again for the check.
int OperationsStarted = 0;
bool HeaderReadAgain = false;  // a read ahead of the tracks once the first pass has begun
std::int64_t ReadAt = -1, NextRead = -1;
void noteRead(std::int64_t position) {
    static const auto layout = fixture::layout(fixture::systemDisk());
    if (position != NextRead && (position == layout.at(131) || position == layout.at(132))) ++OperationsStarted;
    if (OperationsStarted > 0 && position < layout.at(131)) HeaderReadAgain = true;
    ReadAt = position;
}
void noteArrived(std::int64_t n) { NextRead = ReadAt + n; }
void startCounting() {
    OperationsStarted = 0;
    HeaderReadAgain = false;
    NextRead = -1;
}
// The second pass begins where it reads the disk's header again, or else at its first track.
int operation() { return HeaderReadAgain ? std::max(OperationsStarted, 2) : OperationsStarted; }

// The other disk: other bytes in DRIVER's second sector and in all of MUS00, the signature's
// sector and MUS01 and MUS02 alike.
fixture::Disk otherDisk() {
    fixture::Disk d = fixture::systemDisk();
    fixture::find(d, 131, 2)->data.assign(256, 0x4F);
    for (fixture::Sector& s : d.tracks[132]) s.data.assign(256, 0x4F);
    return d;
}
std::map<std::string, fixture::Bytes> outputsOf(fixture::Disk d) {
    fixture::Bytes driver = fixture::Bytes(256 * 10);
    for (int r = 1; r <= 10; ++r) {
        const fixture::Bytes& data = fixture::find(d, 131, r)->data;
        std::copy(data.begin(), data.end(), driver.begin() + 256 * (r - 1));
    }
    auto run = [&](int track, int from, int to, std::size_t length) {
        fixture::Bytes b;
        for (int r = from; r <= to; ++r) {
            const fixture::Bytes& data = fixture::find(d, track, r)->data;
            b.insert(b.end(), data.begin(), data.end());
        }
        b.resize(length);
        return b;
    };
    return {{"DRIVER", driver}, {"MUS00", run(132, 1, 20, 5120)}, {"MUS01", run(131, 11, 14, 1008)},
            {"MUS02", run(131, 15, 25, 2816)}};
}

std::map<std::string, fixture::Bytes> outputsIn(const std::filesystem::path& dir) {
    std::map<std::string, fixture::Bytes> found;
    for (const char* name : {"DRIVER", "MUS00", "MUS01", "MUS02"}) {
        if (std::filesystem::exists(dir / name)) found[name] = readAll((dir / name).string());
    }
    return found;
}

int runIn(const Scratch& scratch) {
    const std::string home = std::filesystem::current_path().string();
    EXPECT_EQ(chdir(scratch.dir().c_str()), 0);
    char program[] = "n88cut", image[] = "disk.d88";
    char* argv[] = {program, image, nullptr};
    const int status = n88cutMain(2, argv);
    EXPECT_EQ(chdir(home.c_str()), 0);
    return status;
}

// From the chosen operation on, the run is handed the other disk's bytes while the file and its
// times stay as they were: an emulator writing through a shared mapping (a dirty page moves no
// time on ext4), `dd conv=notrunc` on a FAT volume through FUSE (whose times never move).
int SwapAt = 0;
std::FILE* OtherFile = nullptr;
std::FILE* swapping(std::FILE* opened) {
    cookie_io_functions_t io{};
    io.read = [](void* cookie, char* buf, std::size_t size) -> ssize_t {
        auto* inner = static_cast<std::FILE*>(cookie);
        const off_t at = ftello(inner);
        noteRead(at);
        std::size_t n = 0;
        if (operation() < SwapAt) {
            n = std::fread(buf, 1, size, inner);
        } else {
            fseeko(OtherFile, at, SEEK_SET);
            n = std::fread(buf, 1, size, OtherFile);
            fseeko(inner, at + static_cast<off_t>(n), SEEK_SET);
        }
        noteArrived(static_cast<std::int64_t>(n));
        return static_cast<ssize_t>(n);
    };
    io.seek = [](void* cookie, off64_t* offset, int whence) -> int {
        auto* inner = static_cast<std::FILE*>(cookie);
        if (fseeko(inner, *offset, whence) != 0) return -1;
        *offset = ftello(inner);
        return 0;
    };
    io.close = [](void* cookie) -> int { return std::fclose(static_cast<std::FILE*>(cookie)); };
    return fopencookie(opened, "rb", io);
}

}  // namespace

// Whatever the times say, every file written comes from one disk: bytes are written only where two
// reads of the whole run agree, and what they disagree on is reported, not mixed.
TEST(ImageChangedDuringTheRun, NoFileMixesTwoDisksWhenTheTimesDoNotMove) {
    const auto a = outputsOf(fixture::systemDisk()), b = outputsOf(otherDisk());
    auto only = [](std::map<std::string, fixture::Bytes> files, std::initializer_list<const char*> names) {
        std::map<std::string, fixture::Bytes> kept;
        for (const char* name : names) kept[name] = files.at(name);
        return kept;
    };
    struct Case {
        int swapAt;
        int status;
        std::map<std::string, fixture::Bytes> written;
    };
    const Case cases[] = {
        {1, 0, b},                               // from the first pass on: all the other disk
        {2, 1, only(a, {"MUS01", "MUS02"})},     // the check reads the other disk: DRIVER and MUS00 differ
        {3, 0, a},                               // after the last read
    };
    Scratch other;
    const std::string otherPath = other.write("other.d88", fixture::encode(otherDisk()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.swapAt);
        Scratch scratch;
        scratch.write("disk.d88", fixture::encode(fixture::systemDisk()));
        OtherFile = std::fopen(otherPath.c_str(), "rb");
        ASSERT_NE(OtherFile, nullptr);
        SwapAt = c.swapAt;
        startCounting();
        wrapImageStream(swapping);
        const int status = runIn(scratch);
        wrapImageStream(nullptr);
        std::fclose(OtherFile);
        EXPECT_EQ(OperationsStarted, 2) << "each area is read twice";
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(outputsIn(scratch.dir()), c.written);
    }
}

namespace {

// Runs the tool with the other disk handed in from the second pass on, after a run of this disk
// has filled both buffers: what the second pass does not read again is what the first left there.
int runSwappedAfterTheFirstPass(const Scratch& scratch, const fixture::Disk& other) {
    const std::string path = scratch.write("other.d88", fixture::encode(other));
    EXPECT_EQ(runIn(scratch), 0);
    for (const char* name : {"DRIVER", "MUS00", "MUS01", "MUS02"}) std::filesystem::remove(scratch.dir() / name);
    OtherFile = std::fopen(path.c_str(), "rb");
    EXPECT_NE(OtherFile, nullptr);
    SwapAt = 2;
    startCounting();
    wrapImageStream(swapping);
    const int status = runIn(scratch);
    wrapImageStream(nullptr);
    std::fclose(OtherFile);
    return status;
}

fixture::Disk systemDiskWhere(const std::function<void(fixture::Disk&)>& change) {
    fixture::Disk d = fixture::systemDisk();
    change(d);
    return d;
}

}  // namespace

// The second pass reads the disk from its header on, as the first did: a disk that is no longer
// one the tool cuts, whose header or signature's sector changed, gets nothing written; an area the
// second pass finds short is not written.
TEST(ImageChangedDuringTheRun, TheSecondPassChecksTheDiskAgain) {
    const auto a = outputsOf(fixture::systemDisk());
    struct Case {
        const char* what;
        fixture::Disk other;
        std::map<std::string, fixture::Bytes> written;
    };
    const Case cases[] = {
        {"now a 2DD disk", systemDiskWhere([](fixture::Disk& d) { d.media = 0x10; }), {}},
        // Another disk of the same layout, saved over it (its times kept, as a FAT volume does).
        {"the disk's name changed", systemDiskWhere([](fixture::Disk& d) { d.name = "OTHER DISK"; }), {}},
        {"now write-protected", systemDiskWhere([](fixture::Disk& d) { d.protect = 0x10; }), {}},
        {"a track the tool does not read moved",
         systemDiskWhere([](fixture::Disk& d) { d.offsets[0] = 688 + 16; }), {}},
        {"a byte before the signature changed",
         systemDiskWhere([](fixture::Disk& d) { fixture::find(d, 131, 1)->data[0] ^= 0xFF; }), {}},
        // Numbered otherwise, in place: the header stays as it was, the signature is not found.
        {"the signature's sector gone", systemDiskWhere([](fixture::Disk& d) { fixture::find(d, 131, 1)->r = 99; }), {}},
        {"MUS01's last sector gone", systemDiskWhere([](fixture::Disk& d) { fixture::find(d, 131, 14)->r = 99; }),
         {{"DRIVER", a.at("DRIVER")}, {"MUS00", a.at("MUS00")}, {"MUS02", a.at("MUS02")}}},
        {"MUS02's last byte changed", systemDiskWhere([](fixture::Disk& d) { fixture::find(d, 131, 25)->data[255] ^= 1; }),
         {{"DRIVER", a.at("DRIVER")}, {"MUS00", a.at("MUS00")}, {"MUS01", a.at("MUS01")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        scratch.write("disk.d88", fixture::encode(fixture::systemDisk()));
        EXPECT_EQ(runSwappedAfterTheFirstPass(scratch, c.other), 1);
        EXPECT_EQ(outputsIn(scratch.dir()), c.written);
    }
}

// cutFile too reads its run twice and writes only what both reads agree on.
TEST(ImageChangedDuringTheRun, CutFileWritesNothingTheTwoReadsDisagreeOn) {
    Scratch scratch;
    scratch.write("disk.d88", fixture::encode(fixture::systemDisk()));
    const std::string otherPath = scratch.write("other.d88", fixture::encode(otherDisk()));
    OtherFile = std::fopen(otherPath.c_str(), "rb");
    ASSERT_NE(OtherFile, nullptr);
    SwapAt = 4;  // the run's two passes, then cutFile's first read; its second reads the other disk
    startCounting();
    wrapImageStream(swapping);
    EXPECT_EQ(runIn(scratch), 0);
    const std::string home = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(scratch.dir().c_str()), 0);
    EXPECT_FALSE(cutFile("OUT", 132, 66, 0, 1, 1, 0, 5120));
    EXPECT_EQ(OperationsStarted, 4);
    EXPECT_FALSE(std::filesystem::exists("OUT"));
    ASSERT_EQ(chdir(home.c_str()), 0);
    wrapImageStream(nullptr);
    std::fclose(OtherFile);
}

namespace {

// Changes the image on disk, as a save or a copy over it does, once the chosen operation starts.
struct Change {
    int at;                   // the operation, counted as above
    bool truncate;            // as `cp other.d88 disk.d88` does; else written over in place
    fixture::Bytes becomes;   // what the file holds afterwards
};
const Change* Planned = nullptr;
std::string ImagePath;
bool Done = false;

void changeTheImage(const Change& c) {
    // A clock tick later, as any real writer comes: file times are only that fine.
    usleep(20000);
    std::FILE* f = std::fopen(ImagePath.c_str(), c.truncate ? "wb" : "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(c.becomes.data(), 1, c.becomes.size(), f);
    std::fclose(f);
}

std::FILE* changing(std::FILE* opened) {
    return watchedStream(opened, [](std::int64_t position) {
        noteRead(position);
        if (!Done && OperationsStarted == Planned->at) {
            Done = true;
            changeTheImage(*Planned);
        }
    }, noteArrived);
}

}  // namespace

// An emulator saving the disk, or a copy over it, while the tool runs: the times show it, and no
// file is written from a disk that changed under the run, even where its bytes still agree.
TEST(ImageChangedDuringTheRun, NoFileIsWrittenWhenTheTimesMove) {
    fixture::Disk refused = fixture::systemDisk();
    refused.media = 0x10;
    fixture::find(refused, 131, 1)->data.assign(256, 0);
    const fixture::Bytes other = fixture::encode(otherDisk()), refusedDisk = fixture::encode(refused);
    const Change cases[] = {
        {1, false, other},  // read whole, the same both times, but not the file that was opened
        {2, false, other},
        {2, false, fixture::encode(fixture::systemDisk())},  // the same bytes, written again
        {2, true, refusedDisk},
    };
    for (const Change& c : cases) {
        SCOPED_TRACE(c.at);
        Scratch scratch;
        ImagePath = scratch.write("disk.d88", fixture::encode(fixture::systemDisk()));
        Planned = &c;
        startCounting();
        Done = false;
        wrapImageStream(changing);
        const int status = runIn(scratch);
        wrapImageStream(nullptr);
        EXPECT_TRUE(Done);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(outputsIn(scratch.dir()), (std::map<std::string, fixture::Bytes>{}));
    }
}

// A second run in one process (the fuzz target, any caller of n88cutMain) must not take the
// signature from what the first disk left in the transfer buffer.
TEST_F(CutFile, TheSignatureComesFromThisDisk) {
    struct Case {
        const char* what;
        std::function<void(fixture::Disk&)> change;
    };
    const Case cases[] = {
        {"signature sector absent", [](fixture::Disk& d) { fixture::erase(d, 131, 1); }},
        {"signature sector ends inside the signature",
         [](fixture::Disk& d) { fixture::find(d, 131, 1)->data.resize(143); }},
    };
    // A disk with the signature and nothing to cut: the signature's sector is what it leaves.
    fixture::Disk first = fixture::systemDisk();
    first.tracks = {{131, {*fixture::find(first, 131, 1)}}};
    char program[] = "n88cut", firstImage[] = "first.d88", image[] = "other.d88";
    char* firstRun[] = {program, firstImage, nullptr};
    char* run[] = {program, image, nullptr};
    fixture::writeFile("first.d88", fixture::encode(first));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(n88cutMain(2, firstRun), 1);
        fixture::Disk d = fixture::systemDisk();
        c.change(d);
        fixture::writeFile("other.d88", fixture::encode(d));
        for (const char* name : {"DRIVER", "MUS00", "MUS01", "MUS02"}) std::filesystem::remove(name);
        EXPECT_EQ(n88cutMain(2, run), 1);
        EXPECT_FALSE(std::filesystem::exists("MUS00"));
    }
}

namespace {

// What a run in this process prints on each stream, and its status.
struct Printed {
    int status;
    std::string out, err;
};
Printed printedBy(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE* streams[2] = {std::tmpfile(), std::tmpfile()};
    int saved[2];
    for (int fd : {1, 2}) {
        saved[fd - 1] = dup(fd);
        dup2(fileno(streams[fd - 1]), fd);
    }
    Printed p{n88cutMain(static_cast<int>(args.size()), argv.data()), "", ""};
    for (int fd : {1, 2}) {
        dup2(saved[fd - 1], fd);
        close(saved[fd - 1]);
        std::string& text = fd == 1 ? p.out : p.err;
        std::rewind(streams[fd - 1]);
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, streams[fd - 1])) > 0;) text.append(buf, n);
        std::fclose(streams[fd - 1]);
    }
    return p;
}

// Cuts the image back to its first disk when the second disk's header is read again, after the
// file was indexed: a copy over it, shorter, in the meantime.
std::int64_t SecondDiskAt = 0;
int SecondDiskReads = 0;
std::FILE* shrinking(std::FILE* opened) {
    std::setvbuf(opened, nullptr, _IONBF, 0);  // no block read ahead on a seek, before the cut
    return watchedStream(opened, [](std::int64_t position) {
        if (position == SecondDiskAt && ++SecondDiskReads == 2) {
            ASSERT_EQ(truncate(ImagePath.c_str(), SecondDiskAt), 0);
        }
    }, nullptr);
}

}  // namespace

// A disk whose header can no longer be read is listed with what is known of it: its number.
TEST(ListInProcess, ADiskWhoseHeaderIsGoneShowsAsUnknown) {
    Scratch scratch;
    const fixture::Bytes one = fixture::encode(fixture::systemDisk());
    ImagePath = scratch.write("disk.d88", fixture::encode({fixture::systemDisk(), fixture::systemDisk()}));
    SecondDiskAt = static_cast<std::int64_t>(one.size());
    SecondDiskReads = 0;
    wrapImageStream(shrinking);
    const Printed p = printedBy({"n88cut", "--list", ImagePath});
    wrapImageStream(nullptr);
    EXPECT_EQ(p.status, 0);
    const std::string size = std::to_string(one.size());
    // Where the disks end is not known any more: no line says the file goes on past them.
    EXPECT_EQ(p.out, "0  2HD  writable  " + size + " bytes  system disk  \"N88-BASIC DEMO\"\n"
                     "1  ?  ?  0 bytes  not a system disk  \"\"\n");
}

// A caller of n88cutMain may hand in a program path longer than any command line carries (Linux
// takes 128 KiB an argument): the help is cut short at the room a message has, and nothing past
// its text comes out.
TEST(HelpInProcess, AProgramPathLongerThanACommandLineCutsTheHelpShort) {
    const std::string path(200 * 1024, 'p');
    const Printed marked = printedBy({"\x01", "--help"});
    const Printed p = printedBy({path, "--help"});
    std::string whole;
    for (char c : marked.out) whole += c == '\x01' ? path : std::string(1, c);
    EXPECT_EQ(p.status, 0);
    EXPECT_GT(p.out.size(), 128u * 1024);
    EXPECT_LT(p.out.size(), whole.size());
    EXPECT_EQ(p.out, whole.substr(0, p.out.size()));
}
