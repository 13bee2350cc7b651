// Which images are cut and which refused, and what is read from them.
#include "tool_harness.h"

TEST_F(Tool, RefusesWhatIsNotAnN88BasicSystemDisk) {
    const std::string cannotOpen = "ファイルをオープンできません.\n";
    const std::string not2HD = "このディスクイメージは2HDではないようです.\n";
    const std::string notSystem = "PC-8801MHのN88-BASICのシステムディスクではないようです.\n";
    Disk d2d = fixture::systemDisk();
    d2d.media = 0x00;
    Disk d2dd = fixture::systemDisk();
    d2dd.media = 0x10;
    const Case cases[] = {
        {"missing file", std::nullopt, Disk1, {}, 1, "", cannotOpen, {}},
        {"a directory", std::nullopt, {".."}, {}, 1, "", cannotOpen, {}},
        {"empty file", Bytes{}, Disk1, {}, 1, "", not2HD, {}},
        {"shorter than a header", Bytes(687, 0x20), Disk1, {}, 1, "", not2HD, {}},
        {"2D", fixture::encode(d2d), Disk1, {}, 1, "", not2HD, {}},
        {"2DD", fixture::encode(d2dd), Disk1, {}, 1, "", not2HD, {}},
        {"signature sector absent", image([](Disk& d) { fixture::erase(d, 131, 1); }), Disk1,
         {{"DRIVER", Junk}}, 1, "", notSystem, {{"DRIVER", Junk}}},
        {"signature one byte off",
         image([](Disk& d) { fixture::find(d, 131, 1)->data[143] = 'S'; }), Disk1, {}, 1, "",
         notSystem, {}},
        {"signature one place late",
         image([](Disk& d) {
             auto& data = fixture::find(d, 131, 1)->data;
             std::copy_n("?ERROR", 6, data.begin() + 139);
         }),
         Disk1, {}, 1, "", notSystem, {}},
        {"signature sector ending inside the signature",
         image([](Disk& d) { fixture::find(d, 131, 1)->data.resize(143); }), Disk1, {}, 1, "", notSystem, {}},
        // The signature is whole; the driver's first sector is short, so only DRIVER cannot be cut.
        {"signature sector ending right after the signature",
         image([](Disk& d) { fixture::find(d, 131, 1)->data.resize(144); }), Disk1, {}, 1,
         "cutting ... MUS00\ncutting ... MUS01\ncutting ... MUS02\n", "DRIVERのデータを読み込めません.\n",
         without(AllFour, "DRIVER")},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(Tool, UsageOnAnyArgumentCountButOne) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a.d88", "b.d88"}}) {
        Scratch s;
        const std::string work = s.folder("work");
        fixture::writeFile(work + "/a.d88", fixture::encode(fixture::systemDisk()));
        Result r = run(s, work, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        if (!Windows) {
            EXPECT_EQ(r.err, "Usage: " + Exe + " [d88file]\n");
        } else {  // the program name is whatever the runner hands on
            EXPECT_EQ(r.err.rfind("Usage: ", 0), 0u) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - 11), " [d88file]\n");
        }
        EXPECT_EQ(filesIn(work).size(), 1u);
    }
}

TEST_F(Tool, CutsTheFourAreas) {
    Disk second = fixture::systemDisk();
    second.media = 0x10;
    const Case cases[] = {
        {"system disk", fixture::encode(fixture::systemDisk()), Disk1, {}, 0, AllCut, "", AllFour},
        {"older files of those names are replaced", fixture::encode(fixture::systemDisk()), Disk1,
         {{"DRIVER", Junk}, {"MUS02", Bytes(1, 0)}, {"OTHER", Junk}}, 0, AllCut, "",
         [] { auto f = AllFour; f["OTHER"] = Junk; return f; }()},
        {"only the first image counts", fixture::encode({fixture::systemDisk(), second}), Disk1, {},
         0, AllCut, "", AllFour},
        {"signature with other bytes around it", image([](Disk& d) {
             auto& data = fixture::find(d, 131, 1)->data;
             data[138] = data[144] = 'X';
         }),
         Disk1, {}, 0, AllCut, "", [] {
             auto f = AllFour;
             f["DRIVER"][138] = f["DRIVER"][144] = 'X';
             return f;
         }()},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(Tool, AnAreaThatCannotBeReadWholeIsNotWritten) {
    // Cut inside sector 20 of cylinder 65, head 1: MUS02 and all of track 132 (MUS00) are lost.
    const Bytes whole = fixture::encode(fixture::systemDisk());
    const Bytes truncated = cut(whole, trackOffset(131) + 19 * 272 + 16 + 100);
    const Case cases[] = {
        {"track 132 absent", image([](Disk& d) { d.tracks.erase(132); }), Disk1,
         {{"MUS00", Junk}}, 1, "cutting ... DRIVER\ncutting ... MUS01\ncutting ... MUS02\n",
         "MUS00のデータを読み込めません.\n", [] { auto f = AllFour; f["MUS00"] = Junk; return f; }()},
        // Its last 496 bytes would otherwise be MUS00's, left in the buffer.
        {"sector 13 of cylinder 65, head 1 absent", image([](Disk& d) { fixture::erase(d, 131, 13); }),
         Disk1, {}, 1, "cutting ... DRIVER\ncutting ... MUS00\ncutting ... MUS02\n",
         "MUS01のデータを読み込めません.\n", without(AllFour, "MUS01")},
        {"a short sector inside the driver",
         image([](Disk& d) { fixture::find(d, 131, 7)->data.resize(128); }), Disk1, {}, 1,
         "cutting ... MUS00\ncutting ... MUS01\ncutting ... MUS02\n",
         "DRIVERのデータを読み込めません.\n", without(AllFour, "DRIVER")},
        {"file ends inside MUS02", truncated, Disk1, {}, 1,
         "cutting ... DRIVER\ncutting ... MUS01\n",
         "MUS00のデータを読み込めません.\nMUS02のデータを読み込めません.\n",
         without(without(AllFour, "MUS00"), "MUS02")},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(Tool, TakesTheArgumentAsTypedWithoutExpandingWildcards) {
    Scratch s;
    const std::string work = s.folder("work");
    for (const char* name : {"a.d88", "b.d88"}) {
        fixture::writeFile(work + "/" + name, fixture::encode(fixture::systemDisk()));
    }
    Result r = run(s, work, {"*.d88"});  // expanded, it would be two arguments: the usage line
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sjis("ファイルをオープンできません.\n"));
    EXPECT_EQ(filesIn(work).size(), 2u);
}

TEST_F(Tool, RunningTwiceGivesTheSameFiles) {
    Scratch s;
    const std::string work = s.folder("work");
    s.write("disk.d88", fixture::encode(fixture::systemDisk()));
    for (int i = 0; i < 2; ++i) {
        Result r = run(s, work, Disk1);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, AllCut);
        EXPECT_EQ(filesIn(work), AllFour);
    }
}

TEST_F(Tool, RefusesAnImageThatIsNotARegularFile) {
    struct Case {
        const char* what;
        std::function<std::string(Work&)> place;  // returns the argument
    };
    const Case cases[] = {
        {"FIFO without a writer",
         [](Work& u) { makeFifo(u.s.path("fifo.d88")); return std::string("../fifo.d88"); }},
        {"socket",
         [](Work& u) {
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             const std::string path = u.s.path("socket.d88");
             std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
             EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
             ::close(fd);
             return std::string("../socket.d88");
         }},
        {"character device", [](Work&) { return std::string("/dev/null"); }},
        {"directory", [](Work&) { return std::string(".."); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        Result r = run(u.s, u.work, {c.place(u)});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, sjis("ファイルをオープンできません.\n"));
        EXPECT_TRUE(filesIn(u.work).empty());
    }
}

// A file the system fails to read (an I/O error, a disk going bad) is not an empty one: it is said
// not to open, where its size alone would have called it too short for a disk.
TEST_F(Tool, AnImageTheSystemCannotReadIsNotOpened) {
    if (!canInject()) GTEST_SKIP() << "the injection library needs a dynamically linked tool";
    Work u;
    u.disk();
    Result r = run(u.s, u.work, Disk1, injecting("fail-pread"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sjis("ファイルをオープンできません.\n"));
    EXPECT_TRUE(filesIn(u.work).empty());
}

// Whatever the system's code page, the image named is the image opened, and no look-alike.
TEST_F(Tool, OpensEveryPathAsNamed) {
    struct Case {
        const char* what;
        std::string place;  // where the image is, from the work folder
        std::string arg;    // how it is named
        std::string lookAlike;  // a different disk where a lossy conversion would land, or ""
    };
    const std::string deep = std::string(100, 'a') + "/" + std::string(100, 'b') + "/" +
                             std::string(100, 'c');
    const Case cases[] = {
        {"Japanese name", "システム.d88", "システム.d88", ""},
        {"half-width kana", "ｼｽﾃﾑ.d88", "ｼｽﾃﾑ.d88", ""},
        {"Japanese folder with a space, relative", "../PC88 ディスク/plain.d88",
         typed("../PC88 ディスク/plain.d88"), ""},
        {"Greek, outside code page 1252", "Ωdisk.d88", "Ωdisk.d88", "Odisk.d88"},
        {"German, outside code page 932", "Ärger.d88", "Ärger.d88", "Arger.d88"},
        {"emoji", "😀.d88", "😀.d88", ""},
        {"Korean", "한국어.d88", "한국어.d88", ""},
        {"spaces", "my disks/system disk.d88", typed("my disks/system disk.d88"), ""},
        {"longer than 260 characters", deep + "/system.d88", typed(deep + "/system.d88"), ""},
    };
    // Under Wine the locale picks the ANSI code page: 1252, then 932.
    for (const Environment& locale : {Environment{{"LANG", "C.UTF-8"}}, Environment{{"LANG", "ja_JP.UTF-8"}}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + locale[0].second);
            Work u;
            const std::string image = u.work + "/" + c.place;
            fs::create_directories(fs::path(image).parent_path());
            ASSERT_TRUE(fixture::writeFile(image, fixture::encode(fixture::systemDisk())));
            if (!c.lookAlike.empty()) {
                ASSERT_TRUE(fixture::writeFile(u.at(c.lookAlike), otherDisk()));
            }
            const std::string out = u.s.folder("out");
            Result r = run(u.s, out, {typed("../work/") + c.arg}, inLocale(locale));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, AllCut);
            EXPECT_EQ(filesIn(out), AllFour);
        }
    }
}

// Files past 2 GiB and 4 GiB are files like any other, on 32-bit systems too.
TEST_F(Tool, LargeFilesAreFilesToo) {
    constexpr std::int64_t GiB = std::int64_t{1} << 30;
    struct Case {
        const char* what;
        std::int64_t imageSize;   // the system disk, grown (sparse) to this size
        std::int64_t driverSize;  // a read-only DRIVER of root's, this large (sparse), or 0
    };
    const Case cases[] = {
        {"an image grown past 2^31 bytes", 2 * GiB + 4096, 0},
        {"an image grown past 2^32 bytes", 4 * GiB + 4096, 0},
        {"someone else's read-only DRIVER of 3 GiB", 0, 3 * GiB},
    };
    SkippedRows skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool asNobodyToo = c.driverSize > 0;
        if (asNobodyToo && Windows) continue;  // Wine's own files are root's
        if (asNobodyToo && getuid() != 0) {
            skipped.add(c.what, "needs root, to run as another user");
            continue;
        }
        Work u;
        u.disk();
        if (c.imageSize > 0) fs::resize_file(u.s.path("disk.d88"), static_cast<std::uintmax_t>(c.imageSize));
        if (asNobodyToo) {
            fixture::writeFile(u.at("DRIVER"), Junk);
            fs::resize_file(u.at("DRIVER"), static_cast<std::uintmax_t>(c.driverSize));
            fs::permissions(u.at("DRIVER"), fs::perms(0444));
            fs::permissions(u.s.dir(), fs::perms(0755));
            fs::permissions(u.work, fs::perms(0777));
        }
        Result r = run(u.s, u.work, Disk1, asNobody(asNobodyToo));
        EXPECT_EQ(r.status, asNobodyToo ? 1 : 0);
        EXPECT_EQ(r.err, asNobodyToo ? sjis(cannotWrite("DRIVER")) : "");
        EXPECT_EQ(fs::file_size(u.at("DRIVER")), asNobodyToo ? static_cast<std::uintmax_t>(c.driverSize) : 2560u);
        EXPECT_EQ(readAll(u.at("MUS02")), AllFour.at("MUS02"));
    }
    N88CUT_SKIP_IF_ANY(skipped);
}

// The image checked is the image read: a FIFO put in its place between the two is refused, at
// once, and a program waiting to write into a FIFO given as the image is never let go.
TEST_F(Tool, AFifoIsNeverOpenedAsTheImage) {
    if (Windows) GTEST_SKIP() << "Windows keeps no FIFOs among its files";
    const std::string cannotOpen = "ファイルをオープンできません.\n";
    if (canInject()) {
        Work u;
        u.disk();
        Result r = run(u.s, u.work, Disk1, injecting("fifo:../disk.d88"));
        EXPECT_EQ(r.status, 1) << "it waited on the FIFO (killed: -1)";
        EXPECT_EQ(r.err, sjis(cannotOpen));
        EXPECT_TRUE(filesIn(u.work).empty());
    }
    Work u;
    const std::string fifo = u.s.path("fifo.d88");
    makeFifo(fifo);
    const pid_t writer = fork();
    if (writer == 0) {
        alarm(30);
        _exit(::open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1);  // waits for a reader
    }
    // Wait until the writer waits in its open.
    const std::string wchan = "/proc/" + std::to_string(writer) + "/wchan";
    for (int i = 0; i < 300 && text(readAll(wchan)) != "wait_for_partner"; ++i) usleep(10000);
    Result r = run(u.s, u.work, {"../fifo.d88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sjis(cannotOpen));
    usleep(50000);
    EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << "the writer was let go: the FIFO was opened";
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
}

TEST_F(Tool, ReadsAnImageNamedThroughALink) {
    Work u;
    u.disk();
    fs::create_symlink("disk.d88", u.s.path("link.d88"));
    Result r = run(u.s, u.work, {typed("../link.d88")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(filesIn(u.work), AllFour);
}

// A program that has the image open for writing (an emulator with the disk in its drive) shares
// it: the tool reads it, and notices if it is written meanwhile.
TEST_F(Tool, OnWindowsAnImageAnotherProgramHasOpenIsRead) {
    if (!Windows) GTEST_SKIP() << "Windows sharing modes";
    Work u;
    u.disk();
    std::vector<std::string> argv;
    commandLine(argv, {"hold-open", typed("../disk.d88"), Exe, typed("../disk.d88")}, winhelper());
    std::string line = "cd '" + u.work + "' && ";
    for (const std::string& a : argv) line += "'" + a + "' ";
    int status = -1;
    const std::string out = commandOutput(line, &status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_EQ(filesIn(u.work), AllFour);
    // Captured, every line ends as Windows ends lines.
    Result r = run(u.s, u.work, Disk1, [] { Options o; o.exactBytes = true; return o; }());
    EXPECT_EQ(r.out, "cutting ... DRIVER\r\ncutting ... MUS00\r\ncutting ... MUS01\r\ncutting ... MUS02\r\n");
}

// Tracks 131 and 132 each start with a chain of long records that match nothing, so that a walk of
// either takes reads of its own: each pass walks each track once, the system track first, and every
// read of the image is one positioned read, not a seek and a read of a stream.
TEST_F(Tool, EachPassWalksEachTrackOnceInPositionedReads) {
    if (!canInject()) GTEST_SKIP() << "the injection library needs a dynamically linked tool";
    Disk d = fixture::systemDisk();
    for (int track : {131, 132}) {
        fixture::Sector filler = fixture::sector(50, 0, 1, 1);
        filler.data.assign(65535, 0xE5);
        d.tracks[track].insert(d.tracks[track].begin(), 8, filler);
    }
    Work u;
    u.disk(fixture::encode(d));
    Result r = run(u.s, u.work, Disk1, injecting("log-reads"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(filesIn(u.work), AllFour);
    const std::string log = text(readAll(u.s.path("parked")));
    auto lines = [&](const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) ++n;
        return n;
    };
    // Track 132's chain follows track 131's sectors, in the block that read them.
    EXPECT_EQ(lines("pread " + std::to_string(fixture::layout(d).at(131)) + "\n"), 2u) << log;
    EXPECT_EQ(lines("fread\n"), 0u);
}
