// Many D88 files at once on Windows: a wildcard typed in cmd.exe, which leaves it to the program,
// and several files dropped on the program's window, of which none is cut.
#include "tool_harness.h"

namespace {

const Environment EnglishUtf8 = {{"LANG", "C.UTF-8"}}, JapaneseUtf8 = {{"LANG", "ja_JP.UTF-8"}};

// Only the two tracks the tool reads, so that each file stays small.
Disk compact(const std::string& name, int media = 0x20, bool signature = true) {
    Disk full = fixture::systemDisk();
    Disk d;
    d.name = name;
    d.media = media;
    d.tracks[131] = full.tracks[131];
    d.tracks[132] = full.tracks[132];
    if (!signature) fixture::find(d, 131, 1)->data[139] = 'e';
    return d;
}

const Bytes SystemAt0 = fixture::encode(compact("SYSTEM"));
// A game kept as one file: the system disk second, between two that are not.
const Bytes SystemAt1 = fixture::encode({compact("GAME A", 0x00), compact("SYSTEM"), compact("GAME B", 0x10)});
const Bytes No2HD = fixture::encode(compact("DATA", 0x10));
const Bytes NoSignature = fixture::encode(compact("DATA", 0x20, false));

// `n88cut.exe ARGS` typed in cmd.exe in `work`: standard output and error captured apart, each
// line end without its CR.
Result typedInCmd(const Work& u, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    std::vector<std::string> line = {"/c", windowsPath(Exe)};
    line.insert(line.end(), args.begin(), args.end());
    commandLine(argv, line, "cmd");
    // Wine takes Unix names in the locale's character set: a UTF-8 one, as on any desktop.
    std::string cmd = "cd '" + u.work + "' && env -u LC_ALL -u LC_CTYPE LANG=C.UTF-8";
    for (const std::string& a : argv) cmd += " '" + a + "'";
    cmd += " >'" + u.s.path("out") + "' 2>'" + u.s.path("err") + "' </dev/null";
    int status = -1;
    commandOutput(cmd, &status);
    Result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = text(readAll(u.s.path("out")));
    r.err = text(readAll(u.s.path("err")));
    for (std::string* t : {&r.out, &r.err}) t->erase(std::remove(t->begin(), t->end(), '\r'), t->end());
    return r;
}

}  // namespace

// cmd.exe hands "*.d88" to the program as typed: each file it matches is listed under its name, as
// the pattern's folder part and the file's name, exactly as a --list of that file alone shows it.
// Folders are passed over, and so is a file that only the short 8.3 name of matches.
TEST_F(Tool, AWildcardTypedInCmdListsEachFileItMatches) {
    if (!Windows) GTEST_SKIP() << "only cmd.exe leaves wildcards to the program";
    Work u;
    const std::pair<const char*, Bytes> files[] = {
        {"a disk.d88", SystemAt0},      {"empty.d88", {}},          {"system-second.d88", SystemAt1},
        {"ゲーム.d88", No2HD},          {"old.d88bak", SystemAt0},  {"notes.txt", SystemAt0},
        {"sub/x.d88", SystemAt0},       {"sub/y.D88", NoSignature},
    };
    fs::create_directory(u.at("sub"));
    fs::create_directory(u.at("folder.d88"));
    for (const auto& [name, bytes] : files) ASSERT_TRUE(fixture::writeFile(u.at(name), bytes)) << name;
    const auto before = filesIn(u.work);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> listed;  // the files, as named in the listing, in the folder's order
        int status;
    };
    const Case cases[] = {
        {"a folder of many files", {"--list", "*.d88"}, {"a disk.d88", "empty.d88", "system-second.d88", "ゲーム.d88"}, 1},
        {"a folder part", {"--list", "sub\\*.d88"}, {"sub\\x.d88", "sub\\y.D88"}, 0},
        {"a '?'", {"--list", "sub\\?.d88"}, {"sub\\x.d88", "sub\\y.D88"}, 0},
        {"--system", {"--list", "--system", "*.d88"}, {"a disk.d88", "empty.d88", "system-second.d88", "ゲーム.d88"}, 1},
        {"two patterns", {"--list", "sub\\x*", "a*.d88"}, {"sub\\x.d88", "a disk.d88"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool system = c.args[1] == "--system";
        std::string out, err;
        for (const std::string& name : c.listed) {
            std::vector<std::string> alone = {"--list", name};
            if (system) alone.insert(alone.begin() + 1, "--system");
            const Result r = run(u.s, u.work, alone, inLocale(EnglishUtf8));
            if (!system) out += (out.empty() ? "" : "\n") + sjis(name + ":\n");
            out += r.out;
            err += r.err;
        }
        const Result r = typedInCmd(u, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err);
    }
    // A pattern that matches no file is named as given, and said it cannot be opened.
    const Result r = typedInCmd(u, {"--list", "none*.d88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "none*.d88:\n");
    EXPECT_EQ(r.err, sjis("ファイルをオープンできません.\n"));
    EXPECT_EQ(filesIn(u.work), before);
}
