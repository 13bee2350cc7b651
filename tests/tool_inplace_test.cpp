// Writing in place: where a new file cannot be what the old one was, a folder refuses new files or
// keeps every name it has, and what a failure part-way leaves.
#include "tool_harness.h"

// Where a new file could not carry what the old one had, or cannot be made at all, the old file
// is written in place, as "wb" wrote it.
TEST_F(Tool, WritesInPlaceWhereANewFileCannotBeWhatTheOldWas) {
    if (Windows || getuid() != 0) GTEST_SKIP() << "needs root on Linux, to run as another user";
    struct Case {
        const char* what;
        mode_t folder;                      // the work folder's mode; nobody runs the tool
        uid_t owner;                        // DRIVER's owner and group
        int status;
        bool written;                       // DRIVER holds the new data (in place), else Junk
    };
    const Case cases[] = {
        {"someone else's writable file in a folder anyone may write", 0777, 0, 0, true},
        // The other three would be new files there: those are refused.
        {"a writable file in a folder the user may not write", 0555, Nobody, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        u.disk();
        fixture::writeFile(u.at("DRIVER"), Junk);
        ASSERT_EQ(chown(u.at("DRIVER").c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(u.at("DRIVER").c_str(), 0666), 0);
        fs::permissions(u.s.dir(), fs::perms(0755));
        ASSERT_EQ(chmod(u.work.c_str(), c.folder), 0);
        const Kept before = whatItHas(u.at("DRIVER"));
        Result r = run(u.s, u.work, Disk1, asNobody(true));
        chmod(u.work.c_str(), 0755);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(readAll(u.at("DRIVER")), c.written ? AllFour.at("DRIVER") : Junk);
        const Kept after = whatItHas(u.at("DRIVER"));
        EXPECT_EQ(after.inode, before.inode) << "not written in place";
        EXPECT_EQ(after.uid, before.uid);
        EXPECT_EQ(after.mode, before.mode);
        EXPECT_EQ(leftovers(u.work), std::vector<std::string>{});
    }
}

// Filesystems met in the wild: nothing is left behind, and a whole file is not reported as failed.
TEST_F(Tool, WritesWholeFilesOnFilesystemsThatDifferInWhatTheyAllow) {
    if (Windows || getuid() != 0) GTEST_SKIP() << "needs root on Linux, to mount and set folder flags";
    struct Case {
        const char* what;
        std::function<std::string(Scratch&)> mountWork;  // null: the work folder as it is
        const char* folderFlag;                          // chattr's, or null
        std::map<std::string, Bytes> before;             // old outputs, the shorter for it
    };
    const Case cases[] = {
        // Renames and removals refused: new names are made directly, old files written in place.
        {"a folder that keeps every name (chattr +a)", nullptr, "+a", {{"MUS01", Junk}}},
        // chown to the owner a file already has fails there, and a grown file cannot be truncated.
        {"a FAT volume through FUSE, with old files shorter than the new", fatVolume, nullptr,
         {{"DRIVER", Bytes(100, 1)}, {"MUS01", Bytes(10, 2)}}},
    };
    SkippedRows skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        u.disk();
        std::optional<Mounted> mounted;
        if (c.mountWork) {
            mounted.emplace(u.work, c.mountWork(u.s));
            if (!mounted->mounted()) {
                skipped.add(c.what, "needs /dev/fuse, fusefat and dosfstools");
                continue;
            }
        }
        for (const auto& [name, content] : c.before) ASSERT_TRUE(fixture::writeFile(u.at(name), content));
        const std::string chattr = "chattr " + std::string(c.folderFlag ? c.folderFlag : "") + " '" + u.work + "'";
        if (c.folderFlag != nullptr && std::system((chattr + " 2>/dev/null").c_str()) != 0) {
            skipped.add(c.what, "the folder's filesystem has no such flag");
            continue;
        }
        Result r = run(u.s, u.work, Disk1);
        const auto files = filesIn(u.work);
        if (c.folderFlag != nullptr) {
            EXPECT_EQ(std::system(("chattr -a '" + u.work + "'").c_str()), 0) << "the folder stays";
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(files, AllFour);  // no temporary file either
    }
    N88CUT_SKIP_IF_ANY(skipped);
}

// A folder that keeps every name (chattr +a) keeps an empty file too: a new name is made only where
// its bytes fit, and one that stays empty all the same is said to. Nor can a link there be
// replaced: it is kept, with no temporary file beside it.
TEST_F(Tool, AFolderThatKeepsEveryNameGetsNoEmptyFileUnsaid) {
    if (Windows || getuid() != 0) GTEST_SKIP() << "needs root on Linux, to mount and set folder flags";
    struct Case {
        const char* what;
        const char* size;    // of a small filesystem over the work folder
        bool full;           // filled up before the run
        std::string inject;  // what fails, or ""
        bool link;           // MUS00 a link to a file outside
        std::map<std::string, Bytes> after;
        std::string err;
    };
    const Case cases[] = {
        {"a full filesystem", "8k", true, "", false, {{"filler", Bytes(8192, 0)}},
         sjis(cannotWrite("DRIVER") + cannotWrite("MUS00") + cannotWrite("MUS01") + cannotWrite("MUS02"))},
        {"DRIVER's sync fails", "64k", false, "fail-sync-in-place", false,
         {{"DRIVER", {}}, {"MUS00", AllFour.at("MUS00")}, {"MUS01", AllFour.at("MUS01")},
          {"MUS02", AllFour.at("MUS02")}},
         sjis(leftEmpty("DRIVER"))},
        {"an output name that is a link", "64k", false, "", true,
         {{"DRIVER", AllFour.at("DRIVER")}, {"MUS01", AllFour.at("MUS01")}, {"MUS02", AllFour.at("MUS02")}},
         sjis(cannotWrite("MUS00"))},
    };
    SkippedRows skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        u.disk();
        std::optional<Mounted> small;
        if (!smallFilesystemOver(u.work, c.size, small, skipped, c.what)) continue;
        if (!c.inject.empty() && !canInject()) {
            skipped.add(c.what, "the injection library needs a dynamically linked tool");
            continue;
        }
        if (c.full) {
            ASSERT_TRUE(fixture::writeFile(u.at("filler"), Bytes(8192, 0)));
        }
        if (c.link) {
            ASSERT_TRUE(fixture::writeFile(u.s.path("target"), Junk));
            fs::create_symlink(u.s.path("target"), u.at("MUS00"));
        }
        if (std::system(("chattr +a '" + u.work + "' 2>/dev/null").c_str()) != 0) {
            skipped.add(c.what, "the folder's filesystem has no such flag");
            continue;
        }
        Options o;
        o.inject = c.inject;
        Result r = run(u.s, u.work, Disk1, o);
        const auto files = filesIn(u.work);
        EXPECT_EQ(std::system(("chattr -a '" + u.work + "'").c_str()), 0) << "the folder stays";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(files, c.after);
        if (c.link) {
            EXPECT_EQ(readAll(u.s.path("target")), Junk);
        }
    }
    N88CUT_SKIP_IF_ANY(skipped);
}

// A write in place that could not finish is not started: its room is taken first, so a full disk
// keeps the old file whole. Nor does it write a file that another name also holds.
TEST_F(Tool, AWriteInPlaceThatCannotFinishIsNotStarted) {
    if (Windows || getuid() != 0) GTEST_SKIP() << "needs root on Linux, to mount and run as another user";
    struct Case {
        const char* what;
        const char* filesystemSize;  // a small filesystem over the work folder, or null
        bool hardLink;               // MUS00 has a second name outside the folder
        bool sparse;                 // the old MUS00 is as long as the new, its last 1 KiB a hole
    };
    const Case cases[] = {
        // Two pages: the old MUS00 takes one, a filler the other; the new MUS00 needs two.
        {"a full filesystem", "8k", false, false},
        {"a file with a second name", nullptr, true, false},
        // Its length is the new one's, but its hole takes a page when written.
        {"a sparse file on a full filesystem", "8k", false, true},
    };
    SkippedRows skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        u.disk();
        std::optional<Mounted> small;
        if (c.filesystemSize != nullptr) {
            if (!smallFilesystemOver(u.work, c.filesystemSize, small, skipped, c.what)) continue;
            ASSERT_TRUE(fixture::writeFile(u.at("filler"), Bytes(4096, 0)));
        }
        Bytes old(100, 0x33);
        if (c.sparse) {
            old.assign(4096, 0x33);
            old.resize(5120, 0);
        }
        ASSERT_TRUE(fixture::writeFile(u.at("MUS00"), Bytes(old.begin(), old.begin() + (c.sparse ? 4096 : 100))));
        if (c.sparse) {
            ASSERT_EQ(truncate(u.at("MUS00").c_str(), 5120), 0);
        }
        if (c.hardLink) fs::create_hard_link(u.at("MUS00"), u.s.path("other-name"));
        ASSERT_EQ(chown(u.at("MUS00").c_str(), Nobody, Nobody), 0);
        fs::permissions(u.s.dir(), fs::perms(0755));
        ASSERT_EQ(chmod(u.work.c_str(), 0555), 0);  // nobody may not make new files there
        Result r = run(u.s, u.work, Disk1, asNobody(true));
        chmod(u.work.c_str(), 0755);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(sjis(cannotWrite("MUS00"))), std::string::npos) << r.err;
        EXPECT_EQ(readAll(u.at("MUS00")), old);
        if (c.hardLink) {
            EXPECT_EQ(readAll(u.s.path("other-name")), old);
        }
    }
    N88CUT_SKIP_IF_ANY(skipped);
}

// A file written in place ends where the new bytes end, whatever it held before or meanwhile: here
// another writer appends to DRIVER while the run writes it, its length already the new one's.
TEST_F(Tool, AFileWrittenInPlaceEndsWithTheNewBytes) {
    if (Windows || getuid() != 0 || !canInject()) GTEST_SKIP() << "needs root on Linux and the injection library";
    Work u;
    u.disk();
    for (const auto& [name, content] : AllFour) {  // the first written, DRIVER, is appended to
        ASSERT_TRUE(fixture::writeFile(u.at(name), Bytes(content.size(), 0x33)));
        ASSERT_EQ(chown(u.at(name).c_str(), Nobody, Nobody), 0);
    }
    fs::permissions(u.s.dir(), fs::perms(0755));
    ASSERT_EQ(chmod(u.work.c_str(), 0555), 0);  // nobody may not make new files there
    Options o = injecting("append-write");
    o.unprivileged = true;
    Result r = run(u.s, u.work, Disk1, o);
    chmod(u.work.c_str(), 0755);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(filesIn(u.work), AllFour);
}

// A write in place that fails after its first byte puts the old bytes back: "cannot write" then
// means the old file is as it was. Where even that fails, the file is said to be damaged.
TEST_F(Tool, AWriteInPlaceThatFailsPartWayPutsTheOldFileBack) {
    if (Windows || getuid() != 0 || !canInject()) GTEST_SKIP() << "needs root on Linux and the injection library";
    struct Case {
        const char* what;
        Options options;
        const char* failing;  // the file the failure hits
        bool putBack;         // its old bytes are back, else it is said to be damaged
    };
    Options limited = withSizeLimit(4096);
    const Case cases[] = {
        // MUS00 (5120 bytes) stops at 4096 with EFBIG.
        {"a size limit", limited, "MUS00", true},
        {"an I/O error cutting the file to its length", injecting("fail-truncate"), "DRIVER", true},
        {"an I/O error syncing it", injecting("fail-sync-in-place"), "DRIVER", true},
        {"an I/O error syncing it, and again putting it back", injecting("fail-every-sync-in-place"),
         nullptr, false},
        // NFS and quotas say only at close that the bytes were not stored, when nothing can be put back.
        {"an I/O error closing it", injecting("fail-close-in-place"), nullptr, false},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        u.disk();
        std::map<std::string, Bytes> old;
        for (const auto& [name, content] : AllFour) {
            old[name] = Bytes(content.size() + 7, 0x33);
            ASSERT_TRUE(fixture::writeFile(u.at(name), old[name]));
            ASSERT_EQ(chown(u.at(name).c_str(), Nobody, Nobody), 0);
        }
        fs::permissions(u.s.dir(), fs::perms(0755));
        ASSERT_EQ(chmod(u.work.c_str(), 0555), 0);  // nobody may not make new files there
        c.options.unprivileged = true;
        Result r = run(u.s, u.work, Disk1, c.options);
        chmod(u.work.c_str(), 0755);
        EXPECT_EQ(r.status, 1);
        if (c.putBack) {
            EXPECT_EQ(r.err, sjis(cannotWrite(c.failing)));
            for (const auto& [name, content] : AllFour) {
                EXPECT_EQ(readAll(u.at(name)), name == c.failing ? old[name] : content) << name;
            }
        } else {  // every file hit, none put back
            std::string said;
            for (const auto& [name, content] : AllFour) said += damaged(name);
            EXPECT_EQ(r.err, sjis(said));
        }
    }
}

// Where no room can be reserved (a filesystem without fallocate), only the file's own length is
// sure: an old file as long as the new bytes is written in place, a shorter one kept.
TEST_F(Tool, WithoutAWayToReserveRoomOnlyAFileAsLongIsWrittenInPlace) {
    if (Windows || getuid() != 0 || !canInject()) GTEST_SKIP() << "needs root on Linux and the injection library";
    const Bytes& fresh = AllFour.at("MUS01");
    for (const std::size_t oldLength : {fresh.size(), fresh.size() - 1}) {
        SCOPED_TRACE(oldLength);
        const bool written = oldLength == fresh.size();
        Work u;
        u.disk();
        const Bytes old(oldLength, 0x33);
        ASSERT_TRUE(fixture::writeFile(u.at("MUS01"), old));
        ASSERT_EQ(chown(u.at("MUS01").c_str(), Nobody, Nobody), 0);
        fs::permissions(u.s.dir(), fs::perms(0755));
        ASSERT_EQ(chmod(u.work.c_str(), 0555), 0);  // nobody may not make new files there
        Options o = injecting("no-fallocate");
        o.unprivileged = true;
        Result r = run(u.s, u.work, Disk1, o);
        chmod(u.work.c_str(), 0755);
        EXPECT_EQ(r.status, 1);  // the three new names
        EXPECT_EQ(r.err.find(sjis(cannotWrite("MUS01"))) == std::string::npos, written) << r.err;
        EXPECT_EQ(readAll(u.at("MUS01")), written ? fresh : old);
    }
}

// Windows too writes in place only where the folder refuses new files: never a file that another
// name also holds, always ending where the new bytes end, flushed, and with its old bytes put back
// where the write fails part-way. Wine runs here as another user, in a Wine folder of that user's
// own, since root may write anywhere.
TEST_F(Tool, OnWindowsAFolderThatRefusesNewFilesHasItsOldFilesWrittenInPlace) {
    if (!Windows || getuid() != 0) GTEST_SKIP() << "Windows under Wine, run as another user by root";
    Scratch wine;
    fs::permissions(wine.dir(), fs::perms(0755));
    ASSERT_EQ(chown(wine.dir().c_str(), Nobody, Nobody), 0);
    Options nobody = asNobody(true);
    nobody.environment = {{"HOME", wine.path("")}, {"WINEPREFIX", wine.path("prefix")}};
    {
        Work first;  // Wine's first start in a new folder says things of its own
        run(first.s, first.work, {"--version"}, nobody);
    }
    enum class Ends { Written, Kept, Damaged };  // DRIVER: the new bytes, the old, or said damaged
    struct Case {
        const char* what;
        Bytes old;
        bool secondName;
        long sizeLimit;      // bytes, or -1
        std::string inject;  // what fails (tests/inject.cpp in Wine), or the flushes logged
        Ends ends;
    };
    const Case cases[] = {
        {"a writable file longer than the new one", Junk, false, -1, "log-sync", Ends::Written},
        {"a writable file as long as the new one", Bytes(2560, 0x33), false, -1, "log-sync", Ends::Written},
        {"a writable file with a second name", Junk, true, -1, "", Ends::Kept},
        // DRIVER (2560 bytes) stops at 1024, where the limit is: its old first 1024 bytes go back.
        {"a write stopped part-way by a size limit", Junk, false, 1024, "", Ends::Kept},
        {"an I/O error flushing it", Junk, false, -1, "fail-sync-in-place", Ends::Kept},
        {"an I/O error flushing it, and again putting it back", Junk, false, -1, "fail-every-sync-in-place",
         Ends::Damaged},
    };
    const std::string others = cannotWrite("MUS00") + cannotWrite("MUS01") + cannotWrite("MUS02");
    SkippedRows skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.inject.rfind("fail-", 0) == 0 && !canInjectUnderWine()) {
            skipped.add(c.what, "the injection library, loaded into Wine");
            continue;
        }
        Work u;
        u.disk();
        ASSERT_TRUE(fixture::writeFile(u.at("DRIVER"), c.old));
        if (c.secondName) fs::create_hard_link(u.at("DRIVER"), u.s.path("other-name"));
        ASSERT_EQ(chown(u.at("DRIVER").c_str(), Nobody, Nobody), 0);
        ASSERT_EQ(chmod(u.at("DRIVER").c_str(), 0666), 0);
        fs::permissions(u.s.dir(), fs::perms(0777));  // for the log of the flushes
        ASSERT_EQ(chmod(u.work.c_str(), 0555), 0);
        const Kept before = whatItHas(u.at("DRIVER"));
        Options o = nobody;
        o.fileSizeLimit = c.sizeLimit;
        if (canInjectUnderWine()) o.inject = c.inject;
        Result r = run(u.s, u.work, Disk1, o);
        chmod(u.work.c_str(), 0755);
        EXPECT_EQ(r.status, 1);
        const std::string driver = c.ends == Ends::Written ? "" : c.ends == Ends::Kept ? cannotWrite("DRIVER") : damaged("DRIVER");
        EXPECT_EQ(r.err, sjis(driver + others));
        if (c.ends != Ends::Damaged) {
            EXPECT_EQ(readAll(u.at("DRIVER")), c.ends == Ends::Written ? AllFour.at("DRIVER") : c.old);
        }
        EXPECT_EQ(whatItHas(u.at("DRIVER")).inode, before.inode) << "not written in place";
        EXPECT_EQ(leftovers(u.work), std::vector<std::string>{});
        if (c.inject == "log-sync" && canInjectUnderWine()) {
            const std::string log = text(readAll(u.s.path("parked")));
            EXPECT_NE(log.find("fsync " + u.at("DRIVER") + "\n"), std::string::npos) << "not flushed:\n" << log;
        }
    }
    N88CUT_SKIP_IF_ANY(skipped);
}

// A file another program holds open cannot be removed on Windows: it stays as it was, and is said
// not written. Not written in place either, under a program that shares its writing (as one that
// only reads it may): only a folder that refuses new files has that done.
TEST_F(Tool, OnWindowsAFileAnotherProgramHoldsOpenIsKept) {
    if (!Windows) GTEST_SKIP() << "Windows sharing modes";
    std::string said = sjis("cutting ... DRIVER\n" + cannotWrite("DRIVER") +
                            "cutting ... MUS00\ncutting ... MUS01\ncutting ... MUS02\n");
    for (std::size_t at = 0; (at = said.find('\n', at)) != std::string::npos; at += 2) said.insert(at, "\r");
    auto kept = AllFour;
    kept["DRIVER"] = Junk;
    for (const char* holder : {"hold-reading", "hold-open"}) {
        SCOPED_TRACE(holder);
        Work u;
        u.disk();
        ASSERT_TRUE(fixture::writeFile(u.at("DRIVER"), Junk));
        std::vector<std::string> argv;
        commandLine(argv, {holder, "DRIVER", Exe, typed("../disk.d88")}, winhelper());
        std::string line = "cd '" + u.work + "' && ";
        for (const std::string& a : argv) line += "'" + a + "' ";
        int status = -1;
        const std::string out = commandOutput(line + "2>&1", &status);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(out, said);
        // Wine's ReplaceFileW leaves an empty file of its own ("rf1a2b.tmp") when it fails.
        for (const auto& [name, content] : kept) EXPECT_EQ(readAll(u.at(name)), content) << name;
        EXPECT_EQ(leftovers(u.work), std::vector<std::string>{});
    }
}

// What exit 0 says survives a power cut, on Windows too: each new file's bytes are flushed before it
// takes its name, and a replaced file again under that name, as ReplaceFileW does not write
// through. Wine flushes with fsync, which the injection library logs; Wine's server makes the
// renames, unseen.
TEST_F(Tool, OnWindowsEveryFileIsFlushedBeforeTheRunEnds) {
    if (!canInjectUnderWine()) GTEST_SKIP() << "Windows under Wine, with the injection library";
    Work u;
    u.disk();
    ASSERT_TRUE(fixture::writeFile(u.at("DRIVER"), Junk));
    Result r = run(u.s, u.work, Disk1, injecting("log-sync"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(filesIn(u.work), AllFour);
    const std::string log = text(readAll(u.s.path("parked")));
    std::vector<std::string> flushed;  // in the work folder, without a temporary name's random part
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::string prefix = "fsync " + u.work + "/";
        if (line.rfind(prefix, 0) != 0) continue;
        std::string name = line.substr(prefix.size());
        if (const std::size_t at = name.find(".n88cut"); at != std::string::npos) name.resize(at + 7);
        flushed.push_back(name);
    }
    const std::vector<std::string> want = {".DRIVER.n88cut", "DRIVER", ".MUS00.n88cut", ".MUS01.n88cut",
                                           ".MUS02.n88cut"};
    EXPECT_EQ(flushed, want) << log;
}

// A replaced file whose flush fails after it took its name holds the new bytes, on the disk or not:
// it is said to be written and at risk from a power cut, not kept.
TEST_F(Tool, OnWindowsAReplacementNotFlushedIsSaidToBeAtRisk) {
    if (!canInjectUnderWine()) GTEST_SKIP() << "Windows under Wine, with the injection library";
    Work u;
    u.disk();
    ASSERT_TRUE(fixture::writeFile(u.at("DRIVER"), Junk));
    Result r = run(u.s, u.work, Disk1, injecting("fail-every-sync-in-place"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sjis(notSynced("DRIVER")));
    EXPECT_EQ(filesIn(u.work), AllFour);
}

// What only Windows itself can show: Wine's ReplaceFileW carries no ACL or alternate stream and
// cannot be made to fail half way (old file gone, new one not yet renamed), and its file IDs are
// the Unix files' inode numbers, so a share's IDs cannot be met here.
TEST_F(Tool, OnWindowsReplaceFileKeepsAclsAndStreams) {
    GTEST_SKIP() << (Windows ? "Wine's ReplaceFileW carries no ACL or stream, cannot fail half way, and has "
                               "no share file IDs: only Windows itself shows these"
                             : "Windows");
}
