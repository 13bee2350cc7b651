// What the tool writes, replaces and keeps, whatever the folder and the failure.
#include "tool_harness.h"

TEST_F(Tool, NeverWritesOverItsOwnImage) {
    const Bytes disk = fixture::encode(fixture::systemDisk());
    struct Case {
        const char* what;
        std::string output;  // the name the image goes by in the work folder
        std::function<std::string(Work&)> place;  // returns the argument
        bool asFile;  // the output name is a file (not a link) afterwards
    };
    const Case cases[] = {
        {"the image named MUS01", "MUS01",
         [&](Work& u) { fixture::writeFile(u.at("MUS01"), disk); return std::string("MUS01"); }, true},
        {"the image named DRIVER, spelled another way", "DRIVER",
         [&](Work& u) { fixture::writeFile(u.at("DRIVER"), disk); return std::string("../work/./DRIVER"); },
         true},
        {"a symbolic link MUS00 to the image", "MUS00",
         [&](Work& u) {
             u.disk(disk);
             fs::create_symlink("../disk.d88", u.at("MUS00"));
             return std::string("../disk.d88");
         },
         false},
        {"a hard link MUS02 to the image", "MUS02",
         [&](Work& u) {
             u.disk(disk);
             fs::create_hard_link(u.s.path("disk.d88"), u.at("MUS02"));
             return std::string("../disk.d88");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        const std::string arg = c.place(u);
        Result r = run(u.s, u.work, {arg});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, AllCut);
        EXPECT_EQ(r.err, sjis(cannotWrite(c.output)));
        auto want = without(AllFour, c.output);
        if (c.asFile) want[c.output] = disk;
        EXPECT_EQ(filesIn(u.work), want);
        EXPECT_EQ(readAll(u.at(c.output)), disk) << "the image was changed";
    }
}

TEST_F(Tool, ReplacesAnOutputWithoutWritingThroughIt) {
    struct Case {
        const char* what;
        std::function<void(Work&)> before;
        std::function<void(Work&)> after;  // checks beyond the four files
        bool unprivileged = false;         // run as nobody where the tests run as root
    };
    const Case cases[] = {
        {"symbolic link to another file",
         [](Work& u) {
             u.s.write("victim", Junk);
             fs::create_symlink("../victim", u.at("DRIVER"));
         },
         [](Work& u) { EXPECT_EQ(readAll(u.s.path("victim")), Junk); }},
        {"dangling symbolic link",
         [](Work& u) { fs::create_symlink("../nowhere", u.at("MUS00")); },
         [](Work& u) { EXPECT_FALSE(fs::exists(u.s.path("nowhere"))); }},
        {"hard link to another file",
         [](Work& u) {
             u.s.write("other", Junk);
             fs::create_hard_link(u.s.path("other"), u.at("MUS01"));
         },
         [](Work& u) { EXPECT_EQ(readAll(u.s.path("other")), Junk); }},
        // Windows keeps no FIFOs among its files.
        {"FIFO", [](Work& u) { if (!Windows) makeFifo(u.at("MUS02")); }, [](Work&) {}},
        {"permission bits carried over, new files as the umask says",
         [](Work& u) {
             fixture::writeFile(u.at("MUS00"), Junk);
             fs::permissions(u.at("MUS00"), fs::perms(0640));
         },
         [](Work& u) {
             if (Windows) return;  // Windows has no such bits
             EXPECT_EQ(fs::status(u.at("MUS00")).permissions(), fs::perms(0640));
             EXPECT_EQ(fs::status(u.at("DRIVER")).permissions(), fs::perms(0644));
         }},
        {"a file under the first temporary name",
         [](Work& u) { fixture::writeFile(u.at(".MUS01.n88cut0"), Junk); },
         [](Work& u) { EXPECT_EQ(readAll(u.at(".MUS01.n88cut0")), Junk); }},
        // (Windows, and Wine, show a link to a folder as the folder: kept there, as a folder is.)
        {"symbolic link to a folder",
         [](Work& u) {
             if (Windows) return;
             u.s.folder("elsewhere");
             u.s.write("elsewhere/kept", Junk);
             fs::create_symlink("../elsewhere", u.at("MUS02"));
         },
         [](Work& u) {
             if (!Windows) {
                 EXPECT_EQ(readAll(u.s.path("elsewhere/kept")), Junk);
             }
         }},
        {"permission bits kept exactly, wider than the umask and without set-user-ID",
         [](Work& u) {
             fixture::writeFile(u.at("DRIVER"), Junk);
             fs::permissions(u.at("DRIVER"), fs::perms(0666));
             fixture::writeFile(u.at("MUS01"), Junk);
             ASSERT_EQ(chmod(u.at("MUS01").c_str(), 04755), 0);
         },
         [](Work& u) {
             if (Windows) return;
             EXPECT_EQ(fs::status(u.at("DRIVER")).permissions(), fs::perms(0666));
             EXPECT_EQ(fs::status(u.at("MUS01")).permissions(), fs::perms(0755));
         }},
        {"dangling symbolic link, for a user who is not root",
         [](Work& u) {
             fs::create_symlink("../nowhere", u.at("MUS00"));
             fs::permissions(u.s.dir(), fs::perms(0755));
             fs::permissions(u.work, fs::perms(0777));
         },
         [](Work& u) { EXPECT_FALSE(fs::exists(u.s.path("nowhere"))); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.unprivileged && Windows) continue;  // Wine's own files are root's
        Work u;
        u.disk();
        c.before(u);
        Result r = run(u.s, u.work, Disk1, asNobody(c.unprivileged));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, AllCut);
        EXPECT_EQ(r.err, "");
        auto files = filesIn(u.work);
        files.erase(".MUS01.n88cut0");  // the user's, checked below
        EXPECT_EQ(files, AllFour);  // no link, FIFO or temporary file left
        c.after(u);
    }
}

TEST_F(Tool, KeepsWhatItMayNotReplace) {
    struct Case {
        const char* what;
        std::string name;
        std::function<void(Work&)> before;
        bool unprivileged;
    };
    const Case cases[] = {
        {"empty folder", "MUS00", [](Work& u) { fs::create_directory(u.at("MUS00")); }, false},
        {"folder with files", "MUS01",
         [](Work& u) {
             fs::create_directories(u.at("MUS01/inside"));
             fixture::writeFile(u.at("MUS01/inside/keep"), Junk);
         },
         false},
        {"read-only file", "DRIVER",
         [](Work& u) {
             fixture::writeFile(u.at("DRIVER"), Junk);
             fs::permissions(u.at("DRIVER"), fs::perms(0444));
             // The unprivileged tool must reach the image and create files beside the outputs.
             fs::permissions(u.s.dir(), fs::perms(0755));
             fs::permissions(u.work, fs::perms(0777));
         },
         true},
        // The user's own file, but read-only: "wb" would have been refused it.
        {"the user's own read-only file", "MUS02",
         [](Work& u) {
             fixture::writeFile(u.at("MUS02"), Junk);
             if (getuid() == 0) {
                 ASSERT_EQ(chown(u.at("MUS02").c_str(), Nobody, Nobody), 0);
             }
             fs::permissions(u.at("MUS02"), fs::perms(0444));
             fs::permissions(u.s.dir(), fs::perms(0755));
             fs::permissions(u.work, fs::perms(0777));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.unprivileged && Windows) continue;  // Wine's own files are root's
        Work u;
        u.disk();
        c.before(u);
        const auto before = filesIn(u.work);
        Result r = run(u.s, u.work, Disk1, asNobody(c.unprivileged));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, AllCut);
        EXPECT_EQ(r.err, sjis(cannotWrite(c.name)));
        auto want = without(AllFour, c.name);
        if (before.count(c.name)) want[c.name] = before.at(c.name);
        EXPECT_EQ(filesIn(u.work), want);
        if (fs::is_directory(u.s.path("work/" + c.name + "/inside"))) {
            EXPECT_EQ(readAll(u.at(c.name + "/inside/keep")), Junk);
        }
    }
}

// A write that fails half way leaves the old file, or the link and its target, as they were.
TEST_F(Tool, AFailedWriteKeepsTheOldFile) {
    struct Case {
        const char* what;
        long fileSizeLimit;
        const char* filesystemSize;  // a small filesystem over the work folder, or null
        std::string err;
        std::set<std::string> written;
    };
    const Case cases[] = {
        // Only MUS01 (1008 bytes) fits; the limit's signal must not end the run.
        {"file-size limit", 1024, nullptr,
         cannotWrite("DRIVER") + cannotWrite("MUS00") + cannotWrite("MUS02"), {"MUS01"}},
        // Three pages: the old MUS00 and DRIVER take two, the new MUS00 needs two more.
        {"full filesystem", -1, "12k", cannotWrite("MUS00") + cannotWrite("MUS02"), {"DRIVER", "MUS01"}},
    };
    SkippedRows skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        u.disk();
        std::optional<Mounted> small;
        if (c.filesystemSize != nullptr) {
            small.emplace(u.work, smallTmpfs(c.filesystemSize));
            if (!small->mounted()) {
                skipped.add(c.what, "needs root, to mount a small filesystem");
                continue;
            }
        }
        u.s.write("keep.bin", Junk);
        fixture::writeFile(u.at("MUS00"), Junk);
        if (c.fileSizeLimit >= 0) {  // here MUS00 is a link, whose target must not be touched
            fs::remove(u.at("MUS00"));
            fs::create_symlink("../keep.bin", u.at("MUS00"));
        }
        Result r = run(u.s, u.work, Disk1, withSizeLimit(c.fileSizeLimit));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, AllCut);
        EXPECT_EQ(r.err, sjis(c.err));
        std::map<std::string, Bytes> want;
        for (const std::string& name : c.written) want[name] = AllFour.at(name);
        if (c.fileSizeLimit < 0) want["MUS00"] = Junk;
        EXPECT_EQ(filesIn(u.work), want);
        EXPECT_EQ(readAll(u.at("MUS00")), Junk);
        EXPECT_EQ(readAll(u.s.path("keep.bin")), Junk);
    }
    N88CUT_SKIP_IF_ANY(skipped);
}

// Ctrl-C, a closed terminal, kill: whenever the run ends, no temporary file stays behind.
TEST_F(Tool, ASignalInsideTheTemporaryFilesWindowLeavesNothingBehind) {
    if (!canInject()) GTEST_SKIP() << "the injection library needs a dynamically linked tool";
    std::set<std::string> temporaries;  // no two runs use one name: nobody can take it beforehand
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        Work u;
        u.disk();
        fixture::writeFile(u.at("DRIVER"), Junk);
        Result r = run(u.s, u.work, Disk1, injecting("park-write", sig));
        EXPECT_EQ(r.outWhenParked, "cutting ... DRIVER\n") << "the line goes out before its file";
        temporaries.insert(fs::path(r.parkedIn).filename().string());
        EXPECT_EQ(r.signal, sig) << "the signal must still end the run";
        EXPECT_EQ(leftovers(u.work), std::vector<std::string>{});
        // Parked inside DRIVER's window: the old DRIVER, or the whole new one, and nothing after.
        const Bytes driver = readAll(u.at("DRIVER"));
        EXPECT_TRUE(driver == Junk || driver == AllFour.at("DRIVER"));
        EXPECT_FALSE(fs::exists(u.at("MUS00")));
    }
    EXPECT_EQ(temporaries.size(), 4u);
    for (const std::string& name : temporaries) EXPECT_EQ(name.rfind(".DRIVER.n88cut", 0), 0u) << name;
}

// Other users' files named like the tool's temporary files cannot keep it from writing.
TEST_F(Tool, TemporaryNamesCannotBeUsedUpByOthers) {
    Work u;
    u.disk();
    for (int i = 0; i < 100; ++i) fixture::writeFile(u.at(".DRIVER.n88cut" + std::to_string(i)), {});
    Result r = run(u.s, u.work, Disk1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readAll(u.at("DRIVER")), AllFour.at("DRIVER"));
    EXPECT_EQ(leftovers(u.work).size(), 100u);
}

// A replaced output keeps what the old file had, as writing it in place ("wb") kept it.
TEST_F(Tool, AReplacedFileKeepsItsOwnerModeAclAndAttributes) {
    if (Windows || getuid() != 0) GTEST_SKIP() << "needs root on Linux, to give files to another user";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> prepare;  // given DRIVER's path
    };
    const Case cases[] = {
        {"another user's file, replaced by root",
         [](const std::string& p) {
             ASSERT_EQ(chown(p.c_str(), Nobody, Nobody), 0);
             ASSERT_EQ(chmod(p.c_str(), 0640), 0);
         }},
        {"an ACL whose mask is wider than the owning group",
         [](const std::string& p) {
             ASSERT_EQ(setxattr(p.c_str(), "system.posix_acl_access", AclWithAMask.data(),
                                AclWithAMask.size(), 0), 0);
         }},
        {"a user attribute",
         [](const std::string& p) { ASSERT_EQ(setxattr(p.c_str(), "user.origin", "PC-8801", 7, 0), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        u.disk();
        fixture::writeFile(u.at("DRIVER"), Junk);
        c.prepare(u.at("DRIVER"));
        if (HasFatalFailure()) return;
        Kept before = whatItHas(u.at("DRIVER"));
        Result r = run(u.s, u.work, Disk1);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(filesIn(u.work), AllFour);
        Kept after = whatItHas(u.at("DRIVER"));
        EXPECT_EQ(after.uid, before.uid);
        EXPECT_EQ(after.gid, before.gid);
        EXPECT_EQ(after.mode, before.mode);
        EXPECT_EQ(after.attributes, before.attributes);
    }
}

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

// The image is never an output, whatever name or filesystem it is on.
TEST_F(Tool, KnowsTheImageUnderAnyNameOnAnyFilesystem) {
    const Bytes disk = fixture::encode(fixture::systemDisk());
    struct Case {
        const char* what;
        std::function<std::string(Scratch&)> mountWork;  // the mount command for the work folder
        std::string image;       // where the image is, from the work folder; written first
        std::string output;      // an output name that exists before the run, or ""
        bool isTheImage;         // that output is the image: refused, and the image kept
    };
    const Case cases[] = {
        // Image and output share one inode number, on two filesystems.
        {"a file of another filesystem with the image's inode number",
         [](Scratch&) { return smallTmpfs("4m"); }, "../elsewhere/disk.d88", "MUS00", false},
        {"the image under a name of another case, on a FAT volume", fatVolume, "mus00", "MUS00", true},
    };
    SkippedRows skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        const std::string elsewhere = u.s.folder("elsewhere");
        Mounted other(elsewhere, smallTmpfs("4m"));
        Mounted work(u.work, c.mountWork(u.s));
        if (!other.mounted() || !work.mounted()) {
            skipped.add(c.what, c.isTheImage ? "needs root, /dev/fuse, fusefat and dosfstools" : "needs root");
            continue;
        }
        ASSERT_TRUE(fixture::writeFile(u.work + "/" + c.image, disk));
        if (!c.isTheImage) {
            ASSERT_TRUE(fixture::writeFile(u.at(c.output), Junk));
        }
        Result r = run(u.s, u.work, {c.image});
        EXPECT_EQ(r.status, c.isTheImage ? 1 : 0);
        EXPECT_EQ(r.err, c.isTheImage ? sjis(cannotWrite(c.output)) : "");
        EXPECT_EQ(readAll(u.work + "/" + c.image), disk) << "the image was changed";
        if (!c.isTheImage) {
            EXPECT_EQ(readAll(u.at(c.output)), AllFour.at(c.output));
        }
    }
    N88CUT_SKIP_IF_ANY(skipped);
}

// Windows keeps more than bits: a hidden or system file stays so when it is replaced.
TEST_F(Tool, OnWindowsAReplacedFileKeepsItsAttributes) {
    if (!Windows) GTEST_SKIP() << "Windows file attributes";
    Work u;
    u.disk();
    fixture::writeFile(u.at("DRIVER"), Junk);
    auto attributes = [&](const std::string& change) {
        std::vector<std::string> argv;
        commandLine(argv, {"attributes", typed(u.at("DRIVER")), change}, winhelper());
        std::string line;
        for (const std::string& a : argv) line += "'" + a + "' ";
        std::string out = commandOutput(line);
        out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
        return out;
    };
    EXPECT_EQ(attributes("+HS"), "HS\n");
    Result r = run(u.s, u.work, Disk1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readAll(u.at("DRIVER")), AllFour.at("DRIVER"));
    EXPECT_EQ(attributes(""), "HS\n");
}

// Failures a real system gives rarely, made to happen where they matter.
TEST_F(Tool, AFailureTheSystemReportsLateKeepsTheOldFile) {
    if (!canInject()) GTEST_SKIP() << "the injection library needs a dynamically linked tool";
    struct Case {
        const char* what;
        std::string inject;
        int status;
        std::map<std::string, Bytes> after;
        std::string err;
    };
    const std::string all = cannotWrite("DRIVER") + cannotWrite("MUS00") + cannotWrite("MUS01") +
                            cannotWrite("MUS02");
    const Case cases[] = {
        // NFS and quotas may report a failed write only when the file is closed.
        {"closing the temporary file fails", "fail-close", 1, {{"DRIVER", Junk}}, all},
        {"every write takes half of what it is given", "short-write", 0, AllFour, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        u.disk();
        fixture::writeFile(u.at("DRIVER"), Junk);
        Result r = run(u.s, u.work, Disk1, injecting(c.inject));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, sjis(c.err));
        EXPECT_EQ(filesIn(u.work), c.after);  // no temporary file either
    }
}
