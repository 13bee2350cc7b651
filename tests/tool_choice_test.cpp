// Files of several disks: what --list shows of each, and --disk N cutting the disk it names.
#include <sstream>

#include "d88image.h"
#include "tool_harness.h"

namespace {

const std::string Not2HD = "このディスクイメージは2HDではないようです.\n";
const std::string NotSystem = "PC-8801MHのN88-BASICのシステムディスクではないようです.\n";
const std::string NoDisks = "このファイルにはディスクイメージがありません.\n";
const std::string BadNumber = "--diskの後には0から63までのディスク番号を書いてください.\n";
std::string noSuchDisk(int n) { return "このファイルにディスク" + std::to_string(n) + "はありません.\n"; }
std::string otherDiskHint(int n) {
    return "ディスク" + std::to_string(n) + "はシステムディスクのようです。--disk " + std::to_string(n) +
           " で切り出せます。\n";
}
std::string moreDisks(int n) {
    return "このファイルにはディスクが" + std::to_string(n) + "枚あります。--list で一覧を表示できます。\n";
}

Disk numbered(int i) {
    // Every seventh one is a system disk; the others have other media or no signature.
    return compact("DISK " + std::to_string(i), i % 3 == 1 ? 0x10 : 0x20, i % 7 == 6);
}

std::vector<Disk> disks(int count) {
    std::vector<Disk> all;
    for (int i = 0; i < count; ++i) all.push_back(numbered(i));
    return all;
}

Bytes withTail(Bytes b, const Bytes& tail) {
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// What the reader gives for one disk of a file, as the tool shows it and cuts it.
struct Expected {
    std::string line;  // the --list line, Shift_JIS name bytes as they are
    int status = 1;
    std::string err;   // UTF-8
    std::string out;
    std::map<std::string, Bytes> files;
};

std::string media(int m) { return m == 0 ? "2D" : m == 0x10 ? "2DD" : m == 0x20 ? "2HD" : "0x??"; }

Expected fromReader(const std::string& path, int disk) {
    Expected e;
    D88Image image;
    if (!image.open(path.c_str())) return e;
    if (disk > 0 && disk >= image.imageCount()) {
        e.err = noSuchDisk(disk);
        return e;
    }
    const bool selected = image.selectImage(disk);
    image.setSectorRange(1, 26);
    unsigned char signature[256] = {};
    const bool system = selected && image.mediaType() == MEDIA_2HD &&
                        image.readSector(131, 65, 1, 1, 1, signature, 256) >= 144 &&
                        std::memcmp(signature + 139, "ERROR", 5) == 0;
    if (selected) {
        std::string name = image.diskName();
        for (char& c : name) c = static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
        const int protect = image.writeProtect();
        e.line = std::to_string(disk) + "  " + media(image.mediaType()) + "  " +
                 (protect == 0 ? "writable" : protect == 0x10 ? "write-protected" : "write-protect 0x??") +
                 "  " + std::to_string(static_cast<std::uint32_t>(image.diskSize())) + " bytes  " +
                 (system ? "system disk" : "not a system disk") + "  \"" + name + "\"\n";
    }
    if (image.mediaType() != MEDIA_2HD) {
        e.err = Not2HD;
        return e;
    }
    if (!system) {
        e.err = NotSystem;
        return e;
    }
    struct Area { const char* name; int track, r, length; };
    for (const Area& a : {Area{"DRIVER", 131, 1, 2560}, Area{"MUS00", 132, 1, 5120},
                          Area{"MUS01", 131, 11, 1008}, Area{"MUS02", 131, 15, 2816}}) {
        Bytes data(static_cast<std::size_t>(a.length));
        if (image.readSectors(a.track, a.track >> 1, a.track & 1, a.r, 1, data.data(), a.length) == a.length) {
            e.out += std::string("cutting ... ") + a.name + "\n";
            e.files[a.name] = data;
        } else {
            e.err += std::string(a.name) + "のデータを読み込めません.\n";
        }
    }
    e.status = e.files.size() == 4 ? 0 : 1;
    return e;
}

struct File {
    const char* what;
    Bytes bytes;
    int count;          // disks indexed
    std::string tail;   // the line after the disks, "" when none
};

std::vector<File> files() {
    Disk second = compact("SYSTEM");
    Disk first = compact("ゲーム A", 0x20, false);
    first.name = sjis("ゲーム A");  // the header holds Shift_JIS
    Disk third = compact(std::string("DATA\n2\x7F"), 0x10, true, 0x10);
    // A signature sector that ends right after the signature: a system disk whose DRIVER is short.
    Disk endsAtSignature = compact("ENDS AT ERROR");
    fixture::find(endsAtSignature, 131, 1)->data.resize(144);
    Disk twoD = fixture::systemDisk();
    twoD.media = 0x00;
    const Bytes one = fixture::encode(fixture::systemDisk());
    const Bytes sixtyFour = fixture::encode(disks(64));
    const Bytes sixtyFive = fixture::encode(disks(65));
    return {
        {"one disk", one, 1, ""},
        {"three disks, the system disk second", fixture::encode({first, second, third}), 3, ""},
        {"a 2D disk", fixture::encode(twoD), 1, ""},
        {"a signature sector of 144 bytes", fixture::encode(endsAtSignature), 1, ""},
        // Shorter than a header: no disk can start there.
        {"a damaged tail", withTail(one, Bytes(500, 0x5A)), 1,
         "indexing stopped at byte " + std::to_string(one.size()) + ": 500 bytes there are not a disk\n"},
        {"64 disks", sixtyFour, 64, ""},
        {"65 disks, one past the limit", sixtyFive, 64,
         "indexing stopped at byte " + std::to_string(sixtyFour.size()) +
             ", after 64 disks, the most a file is read for: " +
             std::to_string(sixtyFive.size() - sixtyFour.size()) + " bytes there are not a disk\n"},
        {"an empty file", {}, 0, ""},
    };
}

}  // namespace

TEST_F(Tool, ListsEachDiskOfTheFileAsTheReaderSeesIt) {
    for (const File& f : files()) {
        SCOPED_TRACE(f.what);
        Work u;
        u.disk(f.bytes);
        std::string lines;
        for (int disk = 0; disk < f.count; ++disk) lines += fromReader(u.s.path("disk.d88"), disk).line;
        for (const char* option : {"--list", "-l"}) {
            Result r = run(u.s, u.work, {option, "../disk.d88"});
            EXPECT_EQ(r.status, f.count > 0 ? 0 : 1);
            EXPECT_EQ(r.out, lines + f.tail);
            EXPECT_EQ(r.err, f.count > 0 ? "" : sjis(NoDisks));
            EXPECT_TRUE(filesIn(u.work).empty());
        }
    }
}

// The lines themselves, for a file whose disks differ in every column.
TEST_F(Tool, AListingShowsNumberMediaProtectionSizeAndName) {
    Work u;
    Disk third = compact("DATA 2", 0x10, true, 0x10);
    const std::vector<Disk> all = {compact("DATA 1", 0x20, false), compact("SYSTEM"), third};
    u.disk(fixture::encode(all));
    Result r = run(u.s, u.work, {"--list", "../disk.d88"});
    const std::string size = std::to_string(fixture::encode(all[0]).size());
    EXPECT_EQ(r.out, "0  2HD  writable  " + size + " bytes  not a system disk  \"DATA 1\"\n"
                     "1  2HD  writable  " + size + " bytes  system disk  \"SYSTEM\"\n"
                     "2  2DD  write-protected  " + size + " bytes  not a system disk  \"DATA 2\"\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(run(u.s, u.work, {"--list", "../missing.d88"}).err, sjis("ファイルをオープンできません.\n"));
}

// Many files at once: each in the order given, after its name where several are named, one that
// cannot be listed said where it stands; the status says whether every file held a disk.
TEST_F(Tool, ListsEveryFileItIsGivenInTurn) {
    Work u;
    const std::string japanese = "ゲーム B.d88";
    // Unpacked from an old archive on a UTF-8 system, a name keeps its Shift_JIS bytes; Windows
    // has no such names.
    const std::string sjisNamed = Windows ? "" : sjis("音楽.d88");
    const Bytes multi = fixture::encode({compact("A", 0x20, false), compact("SYSTEM"), compact("C", 0x10)});
    u.s.write("one.d88", fixture::encode(fixture::systemDisk()));
    u.s.write("GAME A.d88", fixture::encode(compact("GAME A")));
    u.s.write(japanese, multi);
    u.s.write("data.d88", fixture::encode(compact("DATA", 0x20, false)));
    u.s.write("empty.d88", {});
    if (!Windows) u.s.write(sjisNamed, fixture::encode(compact("MUSIC")));
    auto lines = [&](const std::string& name) {
        std::string all;
        D88Image image;
        const int count = image.open(u.s.path(name).c_str()) ? image.imageCount() : 0;
        for (int disk = 0; disk < count; ++disk) all += fromReader(u.s.path(name), disk).line;
        return all;
    };
    // The name as the tool shows it when captured: the bytes given (Windows: code page 932).
    auto shown = [&](const std::string& name) { return Windows ? sjis(name) : name; };
    const std::string cannotOpen = sjis("ファイルをオープンできません.\n");
    struct Case {
        const char* what;
        std::vector<std::string> names;
        int status;
    };
    std::vector<Case> cases = {
        {"one file", {"one.d88"}, 0},
        {"two files", {"one.d88", "GAME A.d88"}, 0},
        {"a name with a space and kanji, of three disks", {japanese, "one.d88"}, 0},
        {"a missing file among them", {"one.d88", "missing.d88", "GAME A.d88"}, 1},
        {"an empty file among them", {"empty.d88", "one.d88"}, 1},
        {"a disk that is not a system disk", {"data.d88", japanese}, 0},
        {"the same file twice", {"one.d88", "one.d88"}, 0},
    };
    if (!Windows) cases.push_back({"a Shift_JIS name", {sjisNamed, "one.d88"}, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--list"};
        std::string out, log, systems, systemErrors;
        for (const std::string& name : c.names) {
            args.push_back("../" + name);
            const std::string listed = lines(name);
            const std::string heading = c.names.size() > 1 ? (out.empty() ? "" : "\n") + shown("../" + name) + ":\n" : "";
            const std::string err = listed.empty() ? (name == "missing.d88" ? cannotOpen : sjis(NoDisks)) : "";
            out += heading + listed;
            if (!err.empty()) systemErrors += shown("../" + name) + ":\n" + err;
            log += heading + listed + err;
            std::istringstream each(listed);
            for (std::string line; std::getline(each, line);) {
                if (line.find("  system disk  ") != std::string::npos) {
                    systems += line.substr(0, line.find(' ')) + "\t" + shown("../" + name) + "\n";
                }
            }
        }
        // Wine takes a command line's bytes in the locale's encoding: a kanji name needs UTF-8.
        const Environment utf8 = {{"LANG", "C.UTF-8"}};
        Options shared = inLocale(utf8);
        shared.oneStream = true;
        Result r = run(u.s, u.work, args, shared);
        EXPECT_EQ(r.out, log);  // each message after its file's name
        EXPECT_EQ(r.status, c.status);
        r = run(u.s, u.work, args, inLocale(utf8));
        EXPECT_EQ(r.out, out);
        for (const auto& system : {std::vector<std::string>{"--list", "--system"}, {"--system", "-l"}}) {
            std::vector<std::string> script = system;
            script.insert(script.end(), args.begin() + 1, args.end());
            r = run(u.s, u.work, script, inLocale(utf8));
            EXPECT_EQ(r.out, systems);
            EXPECT_EQ(r.err, systemErrors);
            EXPECT_EQ(r.status, c.status);
        }
        EXPECT_TRUE(filesIn(u.work).empty());
    }
}

// A shell glob of a collection: each file is closed before the next is opened.
TEST_F(Tool, ListsMoreFilesThanItMayHoldOpenAtOnce) {
    if (Windows || !Runner.empty()) GTEST_SKIP() << "the limit is set by this machine's shell";
    Work u;
    u.s.write("a.d88", fixture::encode(compact("A")));
    for (int i = 0; i < 100; ++i) fs::create_hard_link(u.s.path("a.d88"), u.s.path("f" + std::to_string(i) + ".d88"));
    // The exit status, then the lines listed.
    EXPECT_EQ(commandOutput("cd '" + u.work + "' && ulimit -n 16 && '" + Exe +
                            "' --list --system ../f*.d88 >../listed; echo $? $(wc -l <../listed)"),
              "0 100\n");
}

// On a terminal a name is one a person can read: converted from Shift_JIS, a line break shown as
// '?' so that the listing keeps its lines.
TEST_F(Tool, AFileNameIsShownReadablyOnATerminal) {
    if (Windows) GTEST_SKIP() << "Windows names are Unicode; a line break is no part of one";
    Work u;
    const std::string sjisNamed = sjis("音楽.d88"), broken = "two\nlines.d88";
    u.s.write(sjisNamed, fixture::encode(compact("MUSIC")));
    u.s.write(broken, fixture::encode(compact("DATA", 0x20, false)));
    const std::string size = std::to_string(fixture::encode(compact("MUSIC")).size());
    const bool converter = Runner.empty();
    const std::string screen =
        beforePause(runOnTerminal(u.work, {"--list", "--system", "../" + sjisNamed, "../" + broken}, {{"LANG", "C.UTF-8"}}));
    EXPECT_EQ(screen, std::string("0\t../") + (converter ? "音楽" : "??") + ".d88\n");
    EXPECT_EQ(beforePause(runOnTerminal(u.work, {"--list", "../" + broken, "../" + sjisNamed}, {{"LANG", "C.UTF-8"}})),
              "../two?lines.d88:\n0  2HD  writable  " + size + " bytes  not a system disk  \"DATA\"\n\n../" +
                  (converter ? "音楽" : "??") + ".d88:\n0  2HD  writable  " + size + " bytes  system disk  \"MUSIC\"\n");
}

// Whatever the terminal's character set, a name's control characters cannot move the cursor or
// start a sequence there: a terminal that is not UTF-8 gets the name's own bytes but for those;
// a UTF-8 one gets no C1 control either (U+009B starts a sequence as ESC [ does).
TEST_F(Tool, AFileNameCannotDriveTheTerminal) {
    if (Windows) GTEST_SKIP() << "a Windows console takes text, not control sequences, from the tool";
    const Environment utf8 = {{"LANG", "C.UTF-8"}}, plain = {{"LANG", "C"}};
    struct Row {
        const char* what;
        Environment locale;
        std::string name, shown;
    };
    const Row rows[] = {
        {"a line feed, plain", plain, "two\nlines.d88", "two?lines.d88"},
        {"an escape, plain", plain, "esc\x1b[31mred.d88", "esc?[31mred.d88"},
        {"a tab and a delete, plain", plain, "t\tab\x7f.d88", "t?ab?.d88"},
        {"an escape, UTF-8", utf8, "esc\x1b[31mred.d88", "esc?[31mred.d88"},
        {"a C1 introducer, UTF-8", utf8, "c1\xc2\x9b" "31mred.d88", "c1?31mred.d88"},
        {"a C1 next line, UTF-8", utf8, "nel\xc2\x85.d88", "nel?.d88"},
        {"a letter just past C1, UTF-8", utf8, "nbsp\xc2\xa0\xc3\xa9.d88", "nbsp\xc2\xa0\xc3\xa9.d88"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Work u;
        u.s.write(row.name, fixture::encode(compact("A")));
        const std::string size = std::to_string(fixture::encode(compact("A")).size());
        EXPECT_EQ(beforePause(runOnTerminal(u.work, {"--list", "../" + row.name, "../" + row.name}, row.locale)),
                  "../" + row.shown + ":\n0  2HD  writable  " + size + " bytes  system disk  \"A\"\n\n../" +
                      row.shown + ":\n0  2HD  writable  " + size + " bytes  system disk  \"A\"\n");
        EXPECT_EQ(beforePause(runOnTerminal(u.work, {"--list", "--system", "../" + row.name}, row.locale)),
                  "0\t../" + row.shown + "\n");
    }
}

TEST_F(Tool, CutsTheDiskItIsToldAndRefusesOneTheFileLacks) {
    for (const File& f : files()) {
        Work u;
        u.disk(f.bytes);
        std::set<int> numbers = {0, 1, f.count - 1, f.count};
        for (int disk : numbers) {
            if (disk < 0 || disk > 63) continue;
            SCOPED_TRACE(std::string(f.what) + ", --disk " + std::to_string(disk));
            const Expected e = fromReader(u.s.path("disk.d88"), disk);
            const std::string work = u.s.folder("disk" + std::to_string(disk));
            Result r = run(u.s, work, {"--disk", std::to_string(disk), "../disk.d88"});
            EXPECT_EQ(r.status, e.status);
            EXPECT_EQ(r.out, e.out);
            EXPECT_EQ(r.err, sjis(e.err));
            EXPECT_EQ(filesIn(work), e.files);
        }
    }
}

// --disk 0 is the run the tool made before it had options, byte for byte.
TEST_F(Tool, DiskZeroIsTheRunWithoutOptions) {
    Disk second = fixture::systemDisk();
    second.media = 0x10;
    const Bytes whole = fixture::encode(fixture::systemDisk());
    const std::pair<const char*, std::optional<Bytes>> images[] = {
        {"missing file", std::nullopt},
        {"empty file", Bytes{}},
        {"shorter than a header", Bytes(687, 0x20)},
        {"2D", image([](Disk& d) { d.media = 0x00; })},
        {"2DD", image([](Disk& d) { d.media = 0x10; })},
        {"signature sector absent", image([](Disk& d) { fixture::erase(d, 131, 1); })},
        {"signature one byte off", image([](Disk& d) { fixture::find(d, 131, 1)->data[143] = 'S'; })},
        {"system disk", whole},
        {"two images", fixture::encode({fixture::systemDisk(), second})},
        {"track 132 absent", image([](Disk& d) { d.tracks.erase(132); })},
        {"sector 13 absent", image([](Disk& d) { fixture::erase(d, 131, 13); })},
        {"a short sector", image([](Disk& d) { fixture::find(d, 131, 7)->data.resize(128); })},
        {"file ends inside MUS02", cut(whole, trackOffset(131) + 19 * 272 + 16 + 100)},
        {"a damaged tail", withTail(whole, Junk)},
    };
    for (const auto& [what, bytes] : images) {
        SCOPED_TRACE(what);
        Result results[2];
        std::map<std::string, Bytes> left[2];
        for (int i = 0; i < 2; ++i) {
            Work u;
            if (bytes) u.disk(*bytes);
            fixture::writeFile(u.at("MUS01"), Junk);
            results[i] = run(u.s, u.work, i == 0 ? Disk1 : std::vector<std::string>{"--disk", "0", "../disk.d88"});
            left[i] = filesIn(u.work);
        }
        EXPECT_EQ(results[1].status, results[0].status);
        EXPECT_EQ(results[1].out, results[0].out);
        EXPECT_EQ(results[1].err, results[0].err);
        EXPECT_EQ(left[1], left[0]);
    }
}

// No option, and no number, is ever taken for an image: each of these names a system disk in the
// folder, and none of them is cut.
TEST_F(Tool, AMalformedCommandLineIsRefusedAndNoOptionIsOpened) {
    // What follows the program's name in each usage line.
    const std::string options = " [--disk N] d88file | --list [--system] d88file...\n", plain = " [d88file]\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;  // UTF-8; or the end of a usage line, options or plain
    };
    const Case cases[] = {
        {"--disk alone", {"--disk"}, BadNumber},
        {"a negative number", {"--disk", "-1", "sys.d88"}, BadNumber},
        {"a number with a letter", {"--disk", "1x", "sys.d88"}, BadNumber},
        {"a number past 32 bits", {"--disk", "99999999999", "sys.d88"}, BadNumber},
        {"a number that is 0 in 32 bits", {"--disk", "4294967296", "sys.d88"}, BadNumber},
        {"a number past the 64 disks a file holds", {"--disk", "64", "sys.d88"}, BadNumber},
        {"an empty number", {"--disk", "", "sys.d88"}, BadNumber},
        {"a number and no image", {"--disk", "1"}, options},
        {"the image before the option", {"sys.d88", "--disk", "0"}, options},
        {"the image before --list", {"sys.d88", "--list"}, options},
        {"--list alone", {"--list"}, options},
        {"-l alone", {"-l"}, options},
        {"--list --system alone", {"--list", "--system"}, options},
        {"--system without --list", {"--system", "sys.d88"}, options},
        {"--system twice", {"--list", "--system", "--system", "sys.d88"}, options},
        {"--list twice", {"--list", "--list", "sys.d88"}, options},
        {"--system among the images", {"--list", "sys.d88", "--system"}, options},
        {"--list with -l as the image", {"--list", "-l"}, options},
        {"-l with --list as the image", {"-l", "--list"}, options},
        {"--disk and --list together", {"--disk", "0", "--list", "sys.d88"}, options},
        {"--list and --disk together", {"--list", "--disk", "0", "sys.d88"}, options},
        {"--disk N then --list as the image", {"--disk", "0", "--list"}, options},
        {"two images after --disk", {"--disk", "0", "sys.d88", "sys.d88"}, options},
        {"--help with --list", {"--help", "--list"}, options},
        {"--help with an image", {"--help", "sys.d88"}, options},
        // A mistyped option shows how options are written; two images and no option, the plain line.
        {"--disk=1", {"--disk=1", "sys.d88"}, options},
        {"--disk1", {"--disk1", "sys.d88"}, options},
        {"-d 1", {"-d", "1", "sys.d88"}, options},
        {"/disk:1", {"/disk:1", "sys.d88"}, Windows ? options : plain},
        {"two images", {"sys.d88", "sys.d88"}, plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        std::map<std::string, Bytes> before;
        for (const char* name : {"--disk", "--list", "-l", "-1", "1x", "99999999999", "4294967296", "64", "1", "0", "sys.d88",
                                 "--disk=1", "--disk1", "-d"}) {
            before[name] = fixture::encode(fixture::systemDisk());
            fixture::writeFile(u.at(name), before[name]);
        }
        Result r = run(u.s, u.work, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        if (c.err == options || c.err == plain) {
            if (Windows) {  // the program name is whatever the runner hands on
                EXPECT_EQ(r.err.rfind("Usage: ", 0), 0u) << r.err;
                EXPECT_EQ(r.err.substr(std::min(r.err.find(" ["), r.err.size())), c.err) << r.err;
            } else {
                EXPECT_EQ(r.err, "Usage: " + Exe + c.err);
            }
        } else {
            EXPECT_EQ(r.err, sjis(c.err));
        }
        EXPECT_EQ(filesIn(u.work), before);
    }
    // A path that only starts like an option is a file.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{typed("./--list")}, {"--disk", "0", typed("./--list")}}) {
        Work u;
        fixture::writeFile(u.at("--list"), fixture::encode(fixture::systemDisk()));
        Result r = run(u.s, u.work, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(without(filesIn(u.work), "--list"), AllFour);
    }
}

// A refusal read by a person says which disk of the file would be cut; captured, it is the same
// fixed message as ever, alone.
TEST_F(Tool, APersonIsToldWhichOtherDiskWouldBeCut) {
    const Environment english = {{"LANG", "C.UTF-8"}}, japanese = {{"LANG", "ja_JP.UTF-8"}};
    const std::vector<Disk> third = {compact("DATA", 0x20, false), compact("2DD", 0x10), compact("SYSTEM")};
    // A window of its own (Windows) also says how to pass the option, where nothing can be typed
    // after the program's name; in the user's language.
    const std::string shortcut =
        Windows ? "Disk 2 of this file seems to be a system disk. To cut it, make a shortcut to\nn88cut.exe, "
                  "add --disk 2 to the end of its \"Target\", and drop the image on\nthe shortcut.\n"
                : "";
    const std::string shortcutJapanese =
        Windows ? "ドロップで切り出すには、n88cut.exeのショートカットを作り、プロパティの\n"
                  "「リンク先」の末尾に半角スペースを空けて --disk 2 を書き足して、\n"
                  "そのショートカットにドロップしてください。\n"
                : "";
    // Where the command line names a disk already (a shortcut's "Target" ends in --disk N), one more
    // --disk would be refused: the number is changed, or disk 0 is dropped on the program itself.
    const std::string number =
        Windows ? "Disk 2 of this file seems to be a system disk. To cut it, change the number\nafter --disk "
                  "at the end of the shortcut's \"Target\" to 2 and drop the image on\nthe shortcut again.\n"
                : "";
    const std::string numberJapanese =
        Windows ? "ドロップで切り出すには、ショートカットの「リンク先」の末尾にある --disk の\n"
                  "後の番号を 2 に変えて、もう一度ドロップしてください。\n"
                : "";
    const std::string zero =
        Windows ? "Disk 0 of this file seems to be a system disk. To cut it, drop the image on\nn88cut.exe itself, "
                  "or change the number after --disk at the end of the\nshortcut's \"Target\" to 0.\n"
                : "";
    const std::string zeroJapanese =
        Windows ? "ドロップで切り出すには、n88cut.exe本体にドロップするか、ショートカットの\n"
                  "「リンク先」の末尾にある --disk の後の番号を 0 に変えてドロップしてください。\n"
                : "";
    const std::vector<Disk> first = {compact("SYSTEM"), compact("DATA", 0x20, false), compact("2DD", 0x10)};
    struct Case {
        const char* what;
        std::vector<Disk> disks;
        std::vector<std::string> args;
        Environment locale;
        std::string shown;  // until the window's own closing lines
    };
    const Case cases[] = {
        {"disk 0 refused, English", third, Disk1, english, NotSystem + otherDiskHint(2) + shortcut},
        {"disk 0 refused, Japanese", third, Disk1, japanese, NotSystem + otherDiskHint(2) + shortcutJapanese},
        {"--disk 1 refused", third, {"--disk", "1", "../disk.d88"}, english, Not2HD + otherDiskHint(2) + number},
        {"--disk 1 refused, Japanese", third, {"--disk", "1", "../disk.d88"}, japanese,
         Not2HD + otherDiskHint(2) + numberJapanese},
        {"--disk 1 refused, disk 0 a system disk", first, {"--disk", "1", "../disk.d88"}, english,
         NotSystem + otherDiskHint(0) + zero},
        {"--disk 2 refused, disk 0 a system disk, Japanese", first, {"--disk", "2", "../disk.d88"}, japanese,
         Not2HD + otherDiskHint(0) + zeroJapanese},
        // A disk the file lacks: one it holds would be cut.
        {"--disk 5 of three", third, {"--disk", "5", "../disk.d88"}, english, noSuchDisk(5) + otherDiskHint(2) + number},
        {"--disk 3 of three, Japanese", first, {"--disk", "3", "../disk.d88"}, japanese,
         noSuchDisk(3) + otherDiskHint(0) + zeroJapanese},
        // No other disk would pass: the refusal alone.
        {"no other disk", {compact("DATA", 0x20, false), compact("2DD", 0x10)}, Disk1, english, NotSystem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        u.disk(fixture::encode(c.disks));
        EXPECT_EQ(beforePause(runOnTerminal(u.work, c.args, c.locale)), c.shown);
        Result r = run(u.s, u.work, c.args, inLocale(c.locale));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, sjis(c.shown.substr(0, c.shown.find('\n') + 1)));
    }
    // This disk passed and a file of it could not be written: another disk would not help.
    Work w;
    w.disk(fixture::encode({compact("SYSTEM"), compact("SYSTEM 2")}));
    fs::create_directory(w.at("MUS01"));
    EXPECT_EQ(beforePause(runOnTerminal(w.work, Disk1, english)),
              "cutting ... DRIVER\ncutting ... MUS00\ncutting ... MUS01\n" + cannotWrite("MUS01") +
                  "cutting ... MUS02\n");
}

// After a cut of a file that holds more disks, a person is told how many, and how to see them all:
// one of them may be what was wanted. Captured output stays as it always was.
TEST_F(Tool, AfterACutAPersonIsToldOfTheFilesOtherDisks) {
    const Environment utf8 = {{"LANG", "C.UTF-8"}};
    const std::string cutting = "cutting ... DRIVER\ncutting ... MUS00\ncutting ... MUS01\ncutting ... MUS02\n";
    struct Case {
        const char* what;
        std::vector<fixture::Disk> disks;
        std::vector<std::string> args;
        std::string more;
    };
    const Case cases[] = {
        {"two system disks", {compact("SYSTEM"), compact("SYSTEM 2")}, Disk1, moreDisks(2)},
        {"the second of three, chosen", {compact("DATA", 0x20, false), compact("SYSTEM"), compact("2DD", 0x10)},
         {"--disk", "1", "../disk.d88"}, moreDisks(3)},
        {"one disk", {compact("SYSTEM")}, Disk1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        u.disk(fixture::encode(c.disks));
        EXPECT_EQ(beforePause(runOnTerminal(u.work, c.args, utf8)), cutting + c.more);
        Work v;
        v.disk(fixture::encode(c.disks));
        Result r = run(v.s, v.work, c.args, inLocale(utf8));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
}

// The name is the header's Shift_JIS: exact bytes when captured, readable on a UTF-8 terminal.
TEST_F(Tool, ADiskNameIsShownLikeTheMessages) {
    Work u;
    Disk d = compact("");
    d.name = sjis("ｹﾞｰﾑ音楽");
    u.disk(fixture::encode(d));
    const std::string size = std::to_string(fixture::encode(d).size());
    const std::string line = "0  2HD  writable  " + size + " bytes  system disk  \"";
    EXPECT_EQ(run(u.s, u.work, {"--list", "../disk.d88"}).out, line + sjis("ｹﾞｰﾑ音楽") + "\"\n");
    // A static build under an emulator finds no converter module for the kanji; the one-byte
    // katakana it spells itself.
    const bool converter = Runner.empty() || Windows;
    EXPECT_EQ(beforePause(runOnTerminal(u.work, {"--list", "../disk.d88"}, {{"LANG", "C.UTF-8"}})),
              line + (converter ? "ｹﾞｰﾑ音楽" : "ｹﾞｰﾑ??") + "\"\n");
}
