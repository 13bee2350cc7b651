// cutFile inside the tool's own process: what the command line never exercises.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <functional>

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

// Changes the image on disk at a chosen read of the run, through a stand-in for its stream.
struct Change {
    enum When { BeforeDriver, AfterDriver, AfterMus00, AfterMus01 } when;
    bool truncate;            // as `cp other.d88 disk.d88` does; else written over in place
    fixture::Bytes becomes;   // what the file holds afterwards
};
const Change* Planned = nullptr;
std::string ImagePath;
std::int64_t Position = 0;
int ReadsOfTheSystemTrack = 0;
bool Done = false;

bool due(const Change& c) {
    static const std::int64_t track131 = fixture::layout(fixture::systemDisk()).at(131);
    if (Position >= track131) ++ReadsOfTheSystemTrack;  // the first is the signature's
    switch (c.when) {
    case Change::BeforeDriver: return ReadsOfTheSystemTrack == 2;
    case Change::AfterDriver: return std::filesystem::exists("DRIVER");
    case Change::AfterMus00: return std::filesystem::exists("MUS00");
    case Change::AfterMus01: return std::filesystem::exists("MUS01");
    }
    return false;
}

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
        Position = position;
        if (!Done && due(*Planned)) {
            Done = true;
            changeTheImage(*Planned);
        }
    }, nullptr);
}

}  // namespace

// An emulator saving the disk, or a copy over it, while the tool runs: every file written comes
// from the disk that passed the checks, and what would not is reported, not mixed.
TEST(ImageChangedDuringTheRun, NoFileMixesTwoDisks) {
    fixture::Disk other = fixture::systemDisk();
    for (int t : {131, 132}) {
        for (fixture::Sector& s : other.tracks[t]) std::fill(s.data.begin() + 200, s.data.end(), std::uint8_t{0x4F});
    }
    fixture::Disk refused = fixture::systemDisk();
    refused.media = 0x10;
    fixture::find(refused, 131, 1)->data.assign(256, 0);
    const fixture::Bytes otherDisk = fixture::encode(other), refusedDisk = fixture::encode(refused);
    const Change cases[] = {
        {Change::BeforeDriver, false, otherDisk},
        {Change::AfterDriver, false, otherDisk},
        {Change::AfterMus00, true, refusedDisk},
        {Change::AfterMus01, true, refusedDisk},
    };
    const std::string home = std::filesystem::current_path().string();
    for (const Change& c : cases) {
        SCOPED_TRACE(c.when);
        Scratch scratch;
        ImagePath = scratch.write("disk.d88", fixture::encode(fixture::systemDisk()));
        ASSERT_EQ(chdir(scratch.dir().c_str()), 0);
        Planned = &c;
        Position = ReadsOfTheSystemTrack = 0;
        Done = false;
        wrapImageStream(changing);
        char program[] = "n88cut", image[] = "disk.d88";
        char* argv[] = {program, image, nullptr};
        const int status = n88cutMain(2, argv);
        wrapImageStream(nullptr);
        EXPECT_TRUE(Done);
        EXPECT_EQ(status, 1);
        // Written before the change: the first disk's bytes. From the change on: nothing.
        const char* names[] = {"DRIVER", "MUS00", "MUS01", "MUS02"};
        const fixture::Bytes first[] = {
            fixture::Bytes(fixture::sectors(65, 1, 1, 10)), fixture::sectors(66, 0, 1, 20),
            fixture::sectors(65, 1, 11, 14), fixture::sectors(65, 1, 15, 25)};
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(names[i]);
            const bool before = i < static_cast<int>(c.when);
            EXPECT_EQ(std::filesystem::exists(names[i]), before);
            if (!before || !std::filesystem::exists(names[i])) continue;
            fixture::Bytes want = first[i];
            if (i == 0) std::copy_n("ERROR", 5, want.begin() + 139);
            if (i == 2) want.resize(1008);
            EXPECT_EQ(readAll(names[i]), want);
        }
        ASSERT_EQ(chdir(home.c_str()), 0);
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
