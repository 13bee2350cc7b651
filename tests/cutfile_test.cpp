// cutFile inside the tool's own process: what the command line never exercises.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "d88fixture.h"
#include "n88cut.h"
#include "scratch.h"

namespace {

std::size_t openDescriptors() {
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it) {
        ++n;
    }
    return n;
}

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
    struct Case { std::int32_t r, skip, length; bool written; fixture::Bytes data; };
    const Case cases[] = {
        {2, 256, 512, true, fixture::sectors(65, 1, 3, 4)},
        {1, 1000, 24, true, fixture::Bytes(sector4.begin() + 232, sector4.end())},
        // Sector 27 does not exist: the run is short, nothing is written.
        {27, 256, 512, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skip);
        std::filesystem::remove("OUT");
        EXPECT_EQ(cutFile("OUT", 131, 65, 1, c.r, 1, c.skip, c.length), c.written);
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
