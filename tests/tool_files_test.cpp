// What the tool writes, replaces and keeps, whatever the folder and the failure.
#include <chrono>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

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
        mode_t umask = 022;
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
        {"new files as a looser umask says",
         [](Work&) {},
         [](Work& u) {
             if (!Windows) {
                 EXPECT_EQ(fs::status(u.at("MUS02")).permissions(), fs::perms(0664));
             }
         },
         false, 002},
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
        // (Windows cannot tell such a name from a file it may not read: kept there, in doubt.)
        {"symbolic link to itself", [](Work& u) { if (!Windows) fs::create_symlink("MUS00", u.at("MUS00")); },
         [](Work&) {}},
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
        Options o = asNobody(c.unprivileged);
        o.umask = c.umask;
        Result r = run(u.s, u.work, Disk1, o);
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
        std::string old;             // the output there before the run
        std::string err;
        std::set<std::string> written;
    };
    const Case cases[] = {
        // Only MUS01 (1008 bytes) fits; the limit's signal must not end the run.
        {"file-size limit", 1024, nullptr, "MUS00",
         cannotWrite("DRIVER") + cannotWrite("MUS00") + cannotWrite("MUS02"), {"MUS01"}},
        // Three pages: the old MUS00 and DRIVER take two, the new MUS00 needs two more.
        {"full filesystem", -1, "12k", "MUS00", cannotWrite("MUS00") + cannotWrite("MUS02"), {"DRIVER", "MUS01"}},
        // Room for data but no inode for a new file: the old DRIVER stays, not written in place,
        // though it is long enough to take the new bytes without asking for room.
        {"no free inodes", -1, "64k,nr_inodes=2", "DRIVER",
         cannotWrite("DRIVER") + cannotWrite("MUS00") + cannotWrite("MUS01") + cannotWrite("MUS02"), {}},
    };
    SkippedRows skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        u.disk();
        std::optional<Mounted> small;
        if (c.filesystemSize != nullptr && !smallFilesystemOver(u.work, c.filesystemSize, small, skipped, c.what)) {
            continue;
        }
        u.s.write("keep.bin", Junk);
        fixture::writeFile(u.at(c.old), Junk);
        if (c.fileSizeLimit >= 0) {  // here it is a link, whose target must not be touched
            fs::remove(u.at(c.old));
            fs::create_symlink("../keep.bin", u.at(c.old));
        }
        Result r = run(u.s, u.work, Disk1, withSizeLimit(c.fileSizeLimit));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, AllCut);
        EXPECT_EQ(r.err, sjis(c.err));
        std::map<std::string, Bytes> want;
        for (const std::string& name : c.written) want[name] = AllFour.at(name);
        if (c.fileSizeLimit < 0) want[c.old] = Junk;
        EXPECT_EQ(filesIn(u.work), want);
        EXPECT_EQ(readAll(u.at(c.old)), Junk);
        EXPECT_EQ(readAll(u.s.path("keep.bin")), Junk);
    }
    N88CUT_SKIP_IF_ANY(skipped);
}

// Ctrl-C, a closed terminal, kill, a timer, a CPU limit: whenever the run ends, no temporary file
// stays behind, and the file being made is the old one or the whole new one.
TEST_F(Tool, ASignalInsideTheTemporaryFilesWindowLeavesNothingBehind) {
    if (!canInject()) GTEST_SKIP() << "the injection library needs a dynamically linked tool";
    std::set<std::string> temporaries;  // no two runs use one name: nobody can take it beforehand
    const int signals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,
                           SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGTRAP, SIGRTMIN, SIGRTMAX};
    for (int sig : signals) {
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
    EXPECT_EQ(temporaries.size(), std::size(signals));
    for (const std::string& name : temporaries) EXPECT_EQ(name.rfind(".DRIVER.n88cut", 0), 0u) << name;
}

// Two runs into one folder take turns: the folder ends with the four files of one disk, never a mix.
// The first is held inside DRIVER's window while the second, of another disk, starts; then it is
// ended (Linux), or let go on (Windows: Wine takes signals for itself), and the second goes last.
TEST_F(Tool, TwoRunsIntoOneFolderTakeTurns) {
    if (!canInject() && !canInjectUnderWine()) GTEST_SKIP() << "the injection library needs a dynamically linked tool, or Wine";
    fixture::Disk other = fixture::systemDisk();
    for (auto& [index, track] : other.tracks) {
        for (fixture::Sector& sector : track) {
            for (std::uint8_t& b : sector.data) b ^= 0x5A;
        }
    }
    std::copy_n("ERROR", 5, fixture::find(other, 131, 1)->data.begin() + 139);
    Work alone;
    alone.disk(fixture::encode(other));
    ASSERT_EQ(run(alone.s, alone.work, Disk1).status, 0);
    const auto otherFour = filesIn(alone.work);
    ASSERT_NE(otherFour, AllFour);

    Work u;
    u.disk();
    Scratch second;
    std::future<Result> later;
    Options o = injecting("park-write", Windows ? Resume : SIGTERM);
    o.whileParked = [&] {
        later = std::async(std::launch::async, [&] { return run(second, u.work, {alone.s.path("disk.d88")}); });
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the second's whole run, unhindered
    };
    Result r = run(u.s, u.work, Disk1, o);
    Result r2 = later.get();
    EXPECT_EQ(r.signal, Windows ? 0 : SIGTERM);
    EXPECT_EQ(r2.status, 0);
    EXPECT_EQ(filesIn(u.work), otherFour);
}

// A signal its parent blocked stays blocked once a file is made: the run holds signals back for a
// moment and then gives the caller's mask back, not one of its own.
TEST_F(Tool, ASignalTheCallerBlockedStaysBlocked) {
    if (!canInject()) GTEST_SKIP() << "the injection library needs a dynamically linked tool";
    Work u;
    u.disk();
    Options o = injecting("park-write", SIGTERM);
    o.blocked = SIGTERM;
    Result r = run(u.s, u.work, Disk1, o);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(filesIn(u.work), AllFour);
}

// A signal the caller ignores (nohup and SIGHUP) does not end the run.
TEST_F(Tool, ASignalTheCallerIgnoresDoesNotEndTheRun) {
    if (!canInject()) GTEST_SKIP() << "the injection library needs a dynamically linked tool";
    Work u;
    u.disk();
    Options o = injecting("hup-write");
    o.ignored = SIGHUP;
    Result r = run(u.s, u.work, Disk1, o);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(filesIn(u.work), AllFour);
}

// A replacement is written while only its maker may open it: a member of the folder's group (a
// set-group-ID folder) could otherwise read the new bytes of a file the old mode kept from them.
TEST_F(Tool, ANewFileIsPrivateUntilItIsTheOldFilesEqual) {
    if (!canInject()) GTEST_SKIP() << "the injection library needs a dynamically linked tool";
    Work u;
    u.disk();
    fixture::writeFile(u.at("DRIVER"), Junk);
    ASSERT_EQ(chmod(u.at("DRIVER").c_str(), 0640), 0);
    Result r = run(u.s, u.work, Disk1, injecting("park-write", SIGUSR1));
    EXPECT_EQ(r.parkedMode, 0600u) << std::oct << r.parkedMode;
    EXPECT_EQ(r.signal, SIGUSR1);
    EXPECT_EQ(fs::status(u.at("DRIVER")).permissions(), fs::perms(0640));
}

// What exit 0 says survives a power cut: each new file's bytes reach the disk before it takes the
// old one's name, and the folder, with every rename, before the run ends. Each temporary name is
// its own, under a sandbox that denies getrandom too.
TEST_F(Tool, EveryFileIsOnTheDiskBeforeItReplacesTheOld) {
    if (!canInject()) GTEST_SKIP() << "the injection library needs a dynamically linked tool";
    for (const char* inject : {"log-sync", "log-sync,no-getrandom"}) {
        SCOPED_TRACE(inject);
        Work u;
        u.disk();
        for (const auto& [name, content] : AllFour) fixture::writeFile(u.at(name), Junk);
        Result r = run(u.s, u.work, Disk1, injecting(inject));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(filesIn(u.work), AllFour);
        std::vector<std::string> lines;
        std::istringstream log(text(readAll(u.s.path("parked"))));
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 9u) << text(readAll(u.s.path("parked")));
        std::set<std::string> suffixes;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::string name = std::next(AllFour.begin(), static_cast<long>(i))->first;
            SCOPED_TRACE(name);
            const std::string temp = lines[2 * i].substr(lines[2 * i].rfind('/') + 1);
            EXPECT_EQ(lines[2 * i], "fsync " + u.at(temp));
            EXPECT_EQ(temp.rfind("." + name + ".n88cut", 0), 0u);
            EXPECT_EQ(lines[2 * i + 1], "rename " + temp + " " + name);
            suffixes.insert(temp.substr(temp.find(".n88cut")));
        }
        EXPECT_EQ(suffixes.size(), 4u) << "each temporary name its own random part";
        EXPECT_EQ(lines[8], "fsync " + u.work);
    }
}

// A folder its user may write but not read (a drop box, 0333) cannot be opened to be synced: the
// renames reach the disk all the same, through a file written there, before the run says 0. Nor
// can its flags be read through it: one that keeps every name is still known, and gets no
// temporary file it could never remove.
TEST_F(Tool, AFolderThatCannotBeReadIsSyncedAllTheSame) {
    if (Windows || getuid() != 0 || !canInject()) GTEST_SKIP() << "needs root on Linux and the injection library";
    struct Case {
        const char* what;
        bool keepsNames;  // chattr +a, an old MUS01 in it
    };
    const Case cases[] = {
        {"a drop box", false},
        {"a drop box that keeps every name", true},
    };
    SkippedRows skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        u.disk();
        fs::permissions(u.s.dir(), fs::perms(0777));  // for the log of the syncs
        if (c.keepsNames) {
            ASSERT_TRUE(fixture::writeFile(u.at("MUS01"), Junk));
            ASSERT_EQ(chown(u.at("MUS01").c_str(), Nobody, Nobody), 0);
        }
        ASSERT_EQ(chown(u.work.c_str(), Nobody, Nobody), 0);
        ASSERT_EQ(chmod(u.work.c_str(), 0333), 0);
        if (c.keepsNames && std::system(("chattr +a '" + u.work + "' 2>/dev/null").c_str()) != 0) {
            skipped.add(c.what, "the folder's filesystem has no such flag");
            continue;
        }
        Options o = injecting("log-sync");
        o.unprivileged = true;
        Result r = run(u.s, u.work, Disk1, o);
        if (c.keepsNames) {
            EXPECT_EQ(std::system(("chattr -a '" + u.work + "'").c_str()), 0) << "the folder stays";
        }
        chmod(u.work.c_str(), 0755);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(filesIn(u.work), AllFour);  // no temporary file either
        const std::string log = text(readAll(u.s.path("parked")));
        if (c.keepsNames) {  // made under their own names, or written in place: each reaches the disk
            for (const auto& [name, content] : AllFour) {
                EXPECT_NE(log.find("fsync " + u.at(name) + "\n"), std::string::npos) << name << "\n" << log;
            }
            // A new name takes the umask, as "wb" gave it.
            EXPECT_EQ(fs::status(u.at("DRIVER")).permissions(), fs::perms(0644));
        }
        EXPECT_NE(log.find("syncfs " + u.at("MUS02") + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.substr(log.rfind("\n", log.size() - 2) + 1), "syncfs " + u.at("MUS02") + "\n") << "synced last";
    }
    N88CUT_SKIP_IF_ANY(skipped);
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
        const char* dropped = nullptr;                     // an attribute not carried over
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
        // The folder's default ACL would give a new file an ACL the old one did not have.
        {"no ACL, in a folder with a default ACL",
         [](const std::string& p) {
             const std::string folder = fs::path(p).parent_path().string();
             ASSERT_EQ(setxattr(folder.c_str(), "system.posix_acl_default", AclWithAMask.data(),
                                AclWithAMask.size(), 0), 0);
         }},
        // A capability was given to the old bytes (setcap cap_net_raw+ep); a write drops it, as it
        // drops set-user-ID.
        {"a file capability",
         [](const std::string& p) {
             const unsigned char netRaw[20] = {0x01, 0, 0, 0x02, 0, 0x20};  // version 2, effective
             ASSERT_EQ(setxattr(p.c_str(), "security.capability", netRaw, sizeof netRaw, 0), 0);
         },
         "security.capability"},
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
        if (c.dropped != nullptr) {
            EXPECT_EQ(before.attributes.erase(c.dropped), 1u);
        }
        EXPECT_EQ(after.attributes, before.attributes);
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
        // A copy with the image's size and modification time (cp -p, rsync -t), but not its change
        // time: another file, replaced.
        {"a copy of the image that keeps its times", [](Scratch&) { return smallTmpfs("4m"); }, "disk.d88",
         "MUS02", false},
        // Image and output share one inode number, on two filesystems.
        {"a file of another filesystem with the image's inode number",
         [](Scratch&) { return smallTmpfs("4m"); }, "../elsewhere/disk.d88", "MUS00", false},
        {"the image under a name of another case, on a FAT volume", fatVolume, "mus00", "MUS00", true},
        // The merged view of an overlay shows its upper layer's file under another device, with the
        // same inode number, size and times.
        {"the image in an overlay's upper layer, named from its merged view", overlay, "../upper/MUS01", "MUS01",
         true},
    };
    SkippedRows skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        const std::string elsewhere = u.s.folder("elsewhere");
        Mounted other(elsewhere, smallTmpfs("4m"));
        Mounted work(u.work, c.mountWork(u.s));
        if (!other.mounted() || !work.mounted()) {
            const bool fat = std::string(c.what).find("FAT") != std::string::npos;
            skipped.add(c.what, fat ? "needs root, /dev/fuse, fusefat and dosfstools" : "needs root, and overlayfs");
            continue;
        }
        ASSERT_TRUE(fixture::writeFile(u.work + "/" + c.image, disk));
        if (!c.isTheImage) {
            ASSERT_TRUE(fixture::writeFile(u.at(c.output), Junk));
        }
        if (c.output == "MUS02") {  // the copy: the image's bytes and times, a later change time
            usleep(20000);
            ASSERT_EQ(std::system(("cp -p '" + u.work + "/" + c.image + "' '" + u.at(c.output) + "'").c_str()), 0);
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

// An overlay with xino=on over a folder of one filesystem, its upper layer on another, shows the
// folder's files under the overlay's device and numbers of its own (2^63 and up): named through
// the overlay, the image is still the folder's file of that name.
TEST_F(Tool, KnowsTheImageThroughAnOverlayOfItsFolder) {
    const Bytes disk = fixture::encode(fixture::systemDisk());
    Work u;
    const std::string other = u.s.folder("other"), merged = u.s.folder("merged");
    Mounted lower(u.work, smallTmpfs("4m"));
    Mounted upper(other, smallTmpfs("4m"));
    if (!lower.mounted() || !upper.mounted()) GTEST_SKIP() << "needs root, to mount";
    ASSERT_TRUE(fixture::writeFile(u.at("MUS01"), disk));
    fs::create_directories(other + "/upper");
    fs::create_directories(other + "/work");
    Mounted view(merged, "mount -t overlay overlay -o xino=on,lowerdir=" + u.work + ",upperdir=" + other +
                             "/upper,workdir=" + other + "/work");
    if (!view.mounted()) GTEST_SKIP() << "needs overlayfs with xino";
    Result r = run(u.s, u.work, {"../merged/MUS01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sjis(cannotWrite("MUS01")));
    EXPECT_EQ(readAll(u.at("MUS01")), disk) << "the image was changed";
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
    const std::string lastThree = cannotWrite("MUS00") + cannotWrite("MUS01") + cannotWrite("MUS02");
    const Case cases[] = {
        // NFS and quotas may report a failed write only when the file is closed.
        {"closing the temporary file fails", "fail-close", 1, {{"DRIVER", Junk}}, all},
        {"every write takes half of what it is given", "short-write", 0, AllFour, ""},
        {"the new bytes cannot be synced", "fail-fsync", 1, {{"DRIVER", Junk}}, all},
        // The renames are done, but a power cut may still undo them: written, and said so.
        {"the folder cannot be synced", "fail-folder-sync", 1, AllFour,
         notSynced("DRIVER") + notSynced("MUS00") + notSynced("MUS01") + notSynced("MUS02")},
        // A full disk, a quota, a failing disk or memory: the old file stays, never half written.
        {"no room for a new file", "fail-create:ENOSPC", 1, {{"DRIVER", Junk}}, all},
        {"a quota reached", "fail-create:EDQUOT", 1, {{"DRIVER", Junk}}, all},
        {"an I/O error on creating", "fail-create:EIO", 1, {{"DRIVER", Junk}}, all},
        {"no memory for a new file", "fail-create:ENOMEM", 1, {{"DRIVER", Junk}}, all},
        {"a signal interrupts the creation", "fail-create:EINTR", 0, AllFour, ""},
        // Only a folder that refuses new files has the old file written in place.
        {"a folder that refuses new files", "fail-create:EACCES", 1, {{"DRIVER", AllFour.at("DRIVER")}},
         lastThree},
        {"a folder that refuses new files, by EPERM", "fail-create:EPERM", 1,
         {{"DRIVER", AllFour.at("DRIVER")}}, lastThree},
        // A sandbox without getrandom still makes names nobody holds.
        {"no getrandom", "no-getrandom", 0, AllFour, ""},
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

// Giving the new file the old one's owner or attributes can fail for a reason that says nothing of
// the old file (an interrupted call, an I/O error): the old file stays, and only a refusal writes it
// in place. Either way it keeps what it had.
TEST_F(Tool, AFailureToCarryTheOwnerKeepsTheOldFile) {
    if (!canInject() || getuid() != 0) GTEST_SKIP() << "needs root and the injection library";
    struct Case {
        const char* what;
        std::string inject;
        int status;
        bool written, inPlace;
    };
    const Case cases[] = {
        {"an I/O error", "fail-fchown:EIO", 1, false, false},
        {"an interrupted call, retried", "fail-fchown:EINTR", 0, true, false},
        {"a filesystem that refuses owners", "fail-fchown:EPERM", 0, true, true},
        {"a filesystem without owners", "fail-fchown:ENOTSUP", 0, true, true},
        {"an I/O error listing the attributes", "fail-llistxattr:EIO", 1, false, false},
        {"an I/O error reading an attribute", "fail-lgetxattr:EIO", 1, false, false},
        {"an I/O error setting an attribute", "fail-fsetxattr:EIO", 1, false, false},
        {"a filesystem that refuses an attribute", "fail-fsetxattr:EPERM", 0, true, true},
        // The folder's default ACL would be the new file's: taking it off must work too.
        {"an I/O error taking off an ACL", "fail-fremovexattr:EIO", 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        u.disk();
        fixture::writeFile(u.at("DRIVER"), Junk);
        ASSERT_EQ(chown(u.at("DRIVER").c_str(), Nobody, Nobody), 0);
        ASSERT_EQ(setxattr(u.at("DRIVER").c_str(), "user.n88cut", "kept", 4, 0), 0);
        const Kept before = whatItHas(u.at("DRIVER"));
        Result r = run(u.s, u.work, Disk1, injecting(c.inject));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.status == 0 ? "" : sjis(cannotWrite("DRIVER")));
        EXPECT_EQ(readAll(u.at("DRIVER")), c.written ? AllFour.at("DRIVER") : Junk);
        const Kept after = whatItHas(u.at("DRIVER"));
        EXPECT_EQ(after.uid, Nobody);
        EXPECT_EQ(after.attributes, before.attributes);
        EXPECT_EQ(after.inode == before.inode, c.inPlace || !c.written);
        EXPECT_EQ(leftovers(u.work), std::vector<std::string>{});
    }
}
