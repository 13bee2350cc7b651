// Writes the images the build, the fuzzers and the benchmarks need:
//   mkd88 demo FILE                  a system disk with the signature, our own pattern data
//   mkd88 walk FILE BYTES DATASIZE   one track walked from end to end (see writeWalkImage)
//   mkd88 chain FILE                 a sparse 2 GiB system disk whose tracks hide behind a chain
//   mkd88 seeds DIR                  small images of every shape the tests use, as fuzz seeds
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "d88fixture.h"

namespace {

using fixture::Disk;

// Only the two tracks the tool reads, so the seed stays small.
Disk compactSystemDisk() {
    Disk full = fixture::systemDisk();
    Disk d;
    d.tracks[131] = full.tracks[131];
    d.tracks[132] = full.tracks[132];
    return d;
}

bool writeSeeds(const std::string& dir) {
    std::filesystem::create_directories(dir);
    bool ok = true;
    auto seed = [&](const char* name, const fixture::Bytes& bytes) {
        ok = fixture::writeFile(dir + "/" + name, bytes) && ok;
    };
    const Disk system = compactSystemDisk();
    seed("system.d88", fixture::encode(system));
    Disk d = system;
    d.media = 0x10;
    seed("2dd.d88", fixture::encode(d));
    seed("two-images.d88", fixture::encode({system, d}));
    d = system;
    fixture::erase(d, 131, 13);
    d.tracks.erase(132);
    seed("sectors-missing.d88", fixture::encode(d));
    d = system;
    for (auto& s : d.tracks[131]) s.count = 40;
    fixture::find(d, 131, 7)->data.resize(100);
    seed("counts-disagree.d88", fixture::encode(d));
    d = system;
    d.diskSize = 0;
    seed("disk-size-0.d88", fixture::encode(d));
    d = system;
    d.offsets[131] = 0x7FFFFFF0;
    d.offsets[132] = 0xFFFFFFF0;
    seed("wild-offsets.d88", fixture::encode(d));
    seed("short.d88", fixture::Bytes(100, 0));
    d = system;
    d.media = 0x00;
    seed("2d.d88", fixture::encode(d));
    d = system;
    fixture::find(d, 131, 1)->data[139] = 'e';
    seed("no-signature.d88", fixture::encode(d));
    d = system;
    fixture::erase(d, 132, 7);  // MUS00 alone cannot be read
    seed("one-area-damaged.d88", fixture::encode(d));
    // A game kept as one file: the system disk second, between two disks that are not.
    Disk before = system, after = system;
    before.name = "GAME A";
    before.media = 0x00;
    after.name = "\x83\x51\x81\x5B\x83\x80 B";  // "ゲーム B" in Shift_JIS
    after.media = 0x10;
    seed("system-second.d88", fixture::encode({before, system, after}));
    // Past one block of the reader, with a track that crosses from one block into the next.
    d = system;
    for (int t = 0; t < 131; ++t) d.tracks[t] = fixture::track(t >> 1, t & 1, 1, 8, 1);
    d.tracks[120] = fixture::track(60, 0, 1, 26, 3);
    seed("past-one-block.d88", fixture::encode(d));
    return ok && fixture::writeWalkImage(dir + "/walk.d88", 4096, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "demo") == 0) {
        return fixture::writeFile(argv[2], fixture::encode(fixture::systemDisk())) ? 0 : 1;
    }
    if (argc == 5 && std::strcmp(argv[1], "walk") == 0) {
        return fixture::writeWalkImage(argv[2], std::atoll(argv[3]), std::atoi(argv[4])) ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "chain") == 0) {
        return fixture::writeChainImage(argv[2]) ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "seeds") == 0) return writeSeeds(argv[2]) ? 0 : 1;
    std::fprintf(stderr, "usage: mkd88 demo FILE | walk FILE BYTES DATASIZE | chain FILE | seeds DIR\n");
    return 2;
}
