// Many D88 files at once on Windows: a wildcard typed in cmd.exe, which leaves it to the program,
// and several files dropped on the program's window, of which none is cut.
#include "tool_harness.h"

namespace {

const Environment EnglishUtf8 = {{"LANG", "C.UTF-8"}}, JapaneseUtf8 = {{"LANG", "ja_JP.UTF-8"}};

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

namespace {

// What the window adds after several files are dropped, in the user's language.
struct DropLines {
    std::string header, onProgram;
    std::function<std::string(int)> onShortcut;  // for that disk
    std::string makeShortcut, none;
};
const DropLines EnglishDrop = {
    "Dropped files that seem to hold a system disk:\n",
    "    disk 0: drop this file alone on n88cut.exe itself.\n",
    [](int n) {
        return "    disk " + std::to_string(n) + ": drop this file alone on a shortcut to n88cut.exe whose\n"
               "    \"Target\" ends in --disk " + std::to_string(n) + ".\n";
    },
    "To make such a shortcut, add a space, --disk and the number to the end of\n"
    "the \"Target\" in the properties of a shortcut to n88cut.exe.\n",
    "None of the dropped files seems to hold a system disk.\n",
};
const DropLines JapaneseDrop = {
    "ドロップしたファイルのうち、システムディスクが入っているのは次のとおりです。\n",
    "    ディスク0: このファイルだけをn88cut.exe本体にドロップしてください。\n",
    [](int n) {
        return "    ディスク" + std::to_string(n) + ": このファイルだけを、「リンク先」の末尾が --disk " +
               std::to_string(n) + " の\n    ショートカットにドロップしてください。\n";
    },
    "そのショートカットは、n88cut.exeのショートカットを作り、プロパティの\n"
    "「リンク先」の末尾に半角スペースを空けて --disk と番号を書き足すと作れます。\n",
    "ドロップしたどのファイルにも、システムディスクは入っていないようです。\n",
};

}  // namespace

// Several files dropped at once are not cut: the four files of each would replace the others'.
// The window says which of them hold a system disk, the first of each, and how that file alone is
// cut: dropped on n88cut.exe for disk 0, else on a shortcut with --disk N, and how one is made
// unless the drop was on such a shortcut. Each file is named as a drop names it, a whole path.
TEST_F(Tool, AWindowToldOfSeveralFilesSaysWhichHoldASystemDiskAndHowToCutIt) {
    if (!Windows) GTEST_SKIP() << "only Windows closes a program's window when it ends";
    const std::map<std::string, Bytes> dropped = {
        {"system.d88", SystemAt0}, {"game.d88", SystemAt1},  {"ゲーム.d88", SystemAt1},
        {"2dd.d88", No2HD},        {"data.d88", NoSignature}, {"empty.d88", {}},
    };
    struct Case {
        const char* what;
        bool japanese;
        std::vector<std::string> options;  // a shortcut's, before the files
        std::vector<std::string> files;    // dropped, in the scratch folder; not all there
        // After the usage line and the line that one file is dropped at a time, until Enter is
        // asked for; "@name" stands for that file's whole path.
        std::string shown;
    };
    const DropLines& en = EnglishDrop;
    const DropLines& ja = JapaneseDrop;
    const Case cases[] = {
        {"two files, a system disk at 0 in one", false, {}, {"2dd.d88", "system.d88"},
         en.header + "  @system.d88\n" + en.onProgram},
        {"two files, a system disk at 0 in one, Japanese", true, {}, {"system.d88", "data.d88"},
         ja.header + "  @system.d88\n" + ja.onProgram},
        {"a system disk at 1 of a file of three disks", false, {}, {"data.d88", "game.d88"},
         en.header + "  @game.d88\n" + en.onShortcut(1) + en.makeShortcut},
        {"at 0 and at 1, Japanese", true, {}, {"ゲーム.d88", "2dd.d88", "system.d88"},
         ja.header + "  @ゲーム.d88\n" + ja.onShortcut(1) + "  @system.d88\n" + ja.onProgram + ja.makeShortcut},
        {"none at all", false, {}, {"2dd.d88", "data.d88", "empty.d88"}, en.none},
        {"none at all, Japanese", true, {}, {"empty.d88", "2dd.d88"}, ja.none},
        {"a missing file among them", false, {}, {"missing.d88", "system.d88", "gone.d88"},
         en.header + "  @system.d88\n" + en.onProgram},
        {"only missing files", true, {}, {"missing.d88", "gone.d88"}, ja.none},
        // One who made a --disk shortcut knows how to make one.
        {"on a --disk 2 shortcut", false, {"--disk", "2"}, {"game.d88", "system.d88"},
         en.header + "  @game.d88\n" + en.onShortcut(1) + "  @system.d88\n" + en.onProgram},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        for (const auto& [name, bytes] : dropped) ASSERT_TRUE(fixture::writeFile(u.s.path(name), bytes));
        std::vector<std::string> args = c.options;
        for (const std::string& name : c.files) args.push_back(windowsPath(u.s.path(name)));
        const WindowLines& lines = c.japanese ? Japanese : English;
        const std::string usage = "Usage: " + windowsPath(Exe) +
                                  (c.options.empty() ? " [d88file]\n" : " [--disk N] d88file | --list [--system] d88file...\n");
        std::string shown = lines.oneAtATime + c.shown + lines.pressEnter + "\n";  // the Enter, echoed
        for (std::size_t at; (at = shown.find('@')) != std::string::npos;) {
            shown.replace(at, 1, windowsPath(u.s.path("")));
        }
        const std::string screen = runOnTerminal(u.work, args, c.japanese ? JapaneseUtf8 : EnglishUtf8);
        EXPECT_EQ(screen, onConsole(usage) + shown);
        EXPECT_TRUE(filesIn(u.work).empty());
    }
}

// A shortcut with --list in its "Target" takes any number of files: the window lists them all.
TEST_F(Tool, SeveralFilesDroppedOnAListShortcutAreListed) {
    if (!Windows) GTEST_SKIP() << "only Windows closes a program's window when it ends";
    Work u;
    ASSERT_TRUE(fixture::writeFile(u.s.path("a.d88"), SystemAt0));
    ASSERT_TRUE(fixture::writeFile(u.s.path("b.d88"), SystemAt1));
    const std::string a = windowsPath(u.s.path("a.d88")), b = windowsPath(u.s.path("b.d88"));
    std::string listing;
    for (const std::string& path : {a, b}) {
        listing += (listing.empty() ? "" : "\n") + path + ":\n" +
                   run(u.s, u.work, {"--list", path}, inLocale(EnglishUtf8)).out;
    }
    EXPECT_EQ(runOnTerminal(u.work, {"--list", a, b}, JapaneseUtf8), listing + Japanese.pressEnter + "\n");
    EXPECT_TRUE(filesIn(u.work).empty());
}
