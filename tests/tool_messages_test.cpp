// What the tool prints, in which encoding, to which stream.
#include <clocale>
#include <cwchar>

#include "../tool/messages.h"
#include "tool_harness.h"

TEST_F(Tool, ProgressAndMessagesSharingOneStreamStayInOrder) {
    Work u;
    u.disk(image([](Disk& d) { d.tracks.erase(132); }));
    Result r = run(u.s, u.work, Disk1, inOneStream());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cutting ... DRIVER\n" + sjis("MUS00のデータを読み込めません.\n") +
                         "cutting ... MUS01\ncutting ... MUS02\n");
    // A file refused after its line: the line says what was about to be written.
    Work v;
    v.disk();
    fs::create_directory(v.at("MUS01"));
    r = run(v.s, v.work, Disk1, inOneStream());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cutting ... DRIVER\ncutting ... MUS00\ncutting ... MUS01\n" +
                         sjis(cannotWrite("MUS01")) + "cutting ... MUS02\n");
}

// Exact Shift_JIS wherever output is captured; the same text, readable, where a person reads it.
TEST_F(Tool, MessagesAreReadableOnATerminalAndExactWhenCaptured) {
    const std::string refusal = "ファイルをオープンできません.\n";
    const std::string cannotRead =
        "cutting ... DRIVER\nMUS00のデータを読み込めません.\ncutting ... MUS01\ncutting ... MUS02\n";
    struct Case {
        const char* what;
        bool terminal;
        Environment locale;
        bool utf8;  // the text as UTF-8, else the Shift_JIS bytes
    };
    const Case cases[] = {
        {"terminal, UTF-8 locale", true, {{"LANG", "C.UTF-8"}}, true},
        {"terminal, UTF-8 in LC_CTYPE over LANG=C", true, {{"LANG", "C"}, {"LC_CTYPE", "en_US.utf8"}}, true},
        // What macOS terminals set and ssh hands on.
        {"terminal, a bare codeset in LC_CTYPE", true, {{"LC_CTYPE", "UTF-8"}}, true},
        {"terminal, a bare codeset in LANG", true, {{"LANG", "utf8"}}, true},
        {"terminal, LC_ALL=C over a UTF-8 LANG", true, {{"LANG", "ja_JP.UTF-8"}, {"LC_ALL", "C"}}, false},
        {"terminal, LC_ALL=C over a UTF-8 LC_CTYPE", true, {{"LC_CTYPE", "C.UTF-8"}, {"LC_ALL", "C"}}, false},
        {"terminal, an empty LC_ALL counts as unset", true, {{"LC_ALL", ""}, {"LANG", "C.UTF-8"}}, true},
        {"terminal, an @modifier after the codeset", true, {{"LANG", "de_DE.UTF-8@euro"}}, true},
        {"terminal, C locale", true, {{"LANG", "C"}}, false},
        {"terminal, no locale set", true, {}, false},
        {"terminal, Shift_JIS locale", true, {{"LANG", "ja_JP.SJIS"}}, false},
        {"terminal, EUC locale", true, {{"LANG", "ja_JP.eucJP"}}, false},
        {"captured, UTF-8 locale", false, {{"LANG", "C.UTF-8"}}, false},
    };
    Work u;
    u.disk(image([](Disk& d) { d.tracks.erase(132); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A Windows console shows UTF-16 text, whatever the locale; Wine puts it on the terminal
        // in the encoding of a locale it has, so only the installed UTF-8 ones read back here.
        if (Windows && c.terminal && c.locale != Environment{{"LANG", "C.UTF-8"}}) continue;
        for (const auto& [args, text] : {std::pair{std::vector<std::string>{"missing.d88"}, refusal},
                                         std::pair{Disk1, cannotRead}}) {
            const std::string want = c.utf8 ? text : sjis(text);
            if (c.terminal) {
                EXPECT_EQ(beforePause(runOnTerminal(u.work, args, c.locale)), want);
            } else {
                Result r = run(u.s, u.work, args, inOneStream(c.locale));
                EXPECT_EQ(r.out, want);
            }
        }
    }
    if (Windows) {  // the Japanese Windows of many of our users
        EXPECT_EQ(beforePause(runOnTerminal(u.work, {"missing.d88"}, {{"LANG", "ja_JP.UTF-8"}})), refusal);
    }
}

TEST_F(Tool, AnswersHelpAndVersionAndTakesAnyOtherArgumentAsTheImage) {
    const std::string cannotOpen = "ファイルをオープンできません.\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out;  // "Usage: ": the help, which begins so
        std::string err;  // UTF-8; "Usage: ": the usage line
        bool cuts;
    };
    const Case cases[] = {
        {"-h", {"-h"}, 0, "Usage: ", "", false},
        {"--help", {"--help"}, 0, "Usage: ", "", false},
        {"--version", {"--version"}, 0, "n88cut " N88CUT_VERSION "\n", "", false},
        {"a file named --help, as a path", {typed("./--help")}, 0, AllCut, "", true},
        {"--helpx", {"--helpx"}, 1, "", cannotOpen, false},
        {"--help with an image", {"--help", "--help"}, 1, "", "Usage: ", false},
        // Windows file names never hold '?', and /? asks for help there; elsewhere it is a path.
        {"/?", {"/?"}, Windows ? 0 : 1, Windows ? "Usage: " : "", Windows ? "" : cannotOpen, false},
        {"-?", {"-?"}, Windows ? 0 : 1, Windows ? "Usage: " : "", Windows ? "" : cannotOpen, false},
        // Nor does one start with '/': /h, /help, /v and /version are what Windows programs take.
        {"/h", {"/h"}, Windows ? 0 : 1, Windows ? "Usage: " : "", Windows ? "" : cannotOpen, false},
        {"/help", {"/help"}, Windows ? 0 : 1, Windows ? "Usage: " : "", Windows ? "" : cannotOpen, false},
        {"/v", {"/v"}, Windows ? 0 : 1, Windows ? "n88cut " N88CUT_VERSION "\n" : "", Windows ? "" : cannotOpen, false},
        {"/version", {"/version"}, Windows ? 0 : 1, Windows ? "n88cut " N88CUT_VERSION "\n" : "",
         Windows ? "" : cannotOpen, false},
        // A file may be called so anywhere.
        {"-help", {"-help"}, 1, "", cannotOpen, false},
        {"-v", {"-v"}, 1, "", cannotOpen, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        fixture::writeFile(u.at("--help"), fixture::encode(fixture::systemDisk()));
        Result r = run(u.s, u.work, c.args, inLocale({{"LANG", "C"}}));
        EXPECT_EQ(r.status, c.status);
        if (c.out == "Usage: ") {  // what it reads, the four files, where they go, the status
            EXPECT_EQ(r.out.rfind("Usage: ", 0), 0u) << r.out;
            // Each fact, in the words of the system it runs on.
            const std::pair<const char*, const char*> facts[] = {
                {" [d88file]\n", " [d88file]\n"},
                {"D88 image", "D88 image"},
                {"DRIVER", "DRIVER"},
                {"MUS02", "MUS02"},
                {"(the first 240 bytes of 14)", "(the first 240 bytes of 14)"},
                {"--disk N    cut from disk N of the file (the first disk is 0)\n",
                 "--disk N        cut from disk N of the file (the first disk is 0)\n"},
                {"--list", "--list"},
                {"  --list --system d88file...\n", "  --list --system d88file...\n"},
                // Every spelling it takes.
                {"  -h, --help  show this help and exit\n",
                 "  /?, /h, /help, -?, -h, --help\n                  show this help and exit\n"},
                {"  --version   show the version and exit\n",
                 "  /v, /version, --version\n                  show the version and exit\n"},
                {"current directory", "current folder"},
                // Root writes any file; a read-only attribute stops everyone.
                {"a file that the user running n88cut cannot write (root can write\nany), is kept and reported.",
                 "read-only file, is kept and reported."},
                // Not only a cut: asking for help, the version or a list ends well too.
                {"Exit status: 0 when all four files were written, after --help or --version,\n"
                 "and after --list when every file holds a disk; 1 otherwise.\n",
                 "Exit code: 0 when all four files were written, after /?, --help or --version,\n"
                 "and after --list when every file holds a disk; 1 otherwise.\n"},
            };
            for (const auto& [posix, windows] : facts) {
                const char* fact = Windows ? windows : posix;
                EXPECT_NE(r.out.find(fact), std::string::npos) << fact << " in\n" << r.out;
            }
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        if (c.err == "Usage: ") {
            EXPECT_EQ(r.err.rfind("Usage: ", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.err, sjis(c.err));
        }
        auto want = c.cuts ? AllFour : std::map<std::string, Bytes>{};
        want["--help"] = fixture::encode(fixture::systemDisk());
        EXPECT_EQ(filesIn(u.work), want);
    }
}

// Japanese readers get the help in Japanese: Shift_JIS when captured, as every message is, and
// the same text on their terminal.
TEST_F(Tool, HelpIsInJapaneseForJapaneseReaders) {
    Work u;
    Result r = run(u.s, u.work, {"--help"}, inLocale({{"LANG", "ja_JP.UTF-8"}}));
    EXPECT_EQ(r.status, 0);
    fixture::writeFile(u.s.path("help.sjis"), bytes(r.out));
    int status = -1;
    const std::string decoded = commandOutput("iconv -f CP932 -t UTF-8 '" + u.s.path("help.sjis") + "'", &status);
    EXPECT_EQ(status, 0) << "not Shift_JIS: " << r.out;
    EXPECT_EQ(decoded.rfind("使い方: ", 0), 0u) << decoded;
    // Each fact, in the words of the system it runs on.
    const std::pair<const char*, const char*> facts[] = {
        {"D88ファイルから、音楽ドライバと\n3つの曲データを切り出し、", "D88ファイルから、音楽ドライバと\n3つの曲データを切り出し、"},
        {"MUS02", "MUS02"},
        {"--disk N    N番のディスク(最初のディスクが0番)から切り出します\n",
         "--disk N        N番のディスク(最初のディスクが0番)から切り出します\n"},
        {"ディスクを一覧表示して終了します", "ディスクを一覧表示して終了します"},
        {"  --list --system D88ファイル...\n", "  --list --system D88ファイル...\n"},
        {"  -h, --help  このヘルプを表示して終了します\n",
         "  /?, /h, /help, -?, -h, --help\n                  このヘルプを表示して終了します\n"},
        {"  --version   バージョンを表示して終了します\n",
         "  /v, /version, --version\n                  バージョンを表示して終了します\n"},
        {"同じ名前のディレクトリや、実行したユーザーが書き込めないファイル\n"
         "(rootはどのファイルにも書き込めます)は、そのまま残してエラーを表示します。\n",
         "元のままです。\n同名のフォルダや読み取り専用のファイルは、そのまま残してエラーを表示します。\n"},
        {"終了ステータス: 4つのファイルをすべて保存できたとき、--helpと--versionのとき、\n"
         "--listでどのファイルにもディスクが1枚以上あったときは0、それ以外は1です。\n",
         "終了コード: 4つのファイルをすべて保存できたとき、/?、--help、--versionのとき、\n"
         "--listでどのファイルにもディスクが1枚以上あったときは0、それ以外は1です。\n"},
    };
    for (const auto& [posix, windows] : facts) {
        const char* fact = Windows ? windows : posix;
        EXPECT_NE(decoded.find(fact), std::string::npos) << fact << " in\n" << decoded;
    }
    // One word for what it does, and the file named as a D88 file.
    for (const char* old : {"取り出", "D88イメージ", "番目"}) {
        EXPECT_EQ(decoded.find(old), std::string::npos) << old << " in\n" << decoded;
    }
    EXPECT_EQ(beforePause(runOnTerminal(u.work, {"--help"}, {{"LANG", "ja_JP.UTF-8"}})), decoded);
}

// Captured output is Shift_JIS throughout: the program's own path in the usage line too, each
// character that code page lacks one '?', outside the BMP too. Started by a double-click, with
// standard error sent to a file.
TEST_F(Tool, TheUsageLineNamesTheProgramInShiftJis) {
    if (!Windows) GTEST_SKIP() << "elsewhere the path goes out as the bytes it was given";
    Work u;
    const std::string program = u.s.folder("ツール Ω Ä 𠮷 🎵") + "/n88cut.exe";
    fs::copy_file(Exe, program);
    // Wine takes Unix names in the locale's character set: a UTF-8 one, as on any desktop.
    const std::string screen = runOnTerminal(u.work, {}, {{"LANG", "C.UTF-8"}}, 2, u.s.path("captured"), program);
    // 932 has ツ and Ω but no Ä (that one becomes '?', not a look-alike A), no 𠮷 and no emoji.
    EXPECT_EQ(text(readAll(u.s.path("captured"))),
              sjis("Usage: " + windowsPath(u.s.path("ツール Ω ? ? ?")) + "\\n88cut.exe [d88file]\r\n"));
    EXPECT_NE(screen.find(English.dropHint), std::string::npos) << screen;
}

// Progress lines are a courtesy: a standard output nobody reads never stops or changes the cut.
TEST_F(Tool, AStandardOutputThatCannotBeWrittenChangesNothing) {
    const std::pair<const char*, Options::Output> cases[] = {
        {"a pipe whose reader has gone", Options::Output::GonePipe},
        {"a full device", Options::Output::Full},
        {"a closed descriptor", Options::Output::Closed},
    };
    for (const auto& [what, output] : cases) {
        SCOPED_TRACE(what);
        if (Windows && output == Options::Output::Closed) continue;  // Wine needs its standard handles
        Work u;
        u.disk();
        Result r = run(u.s, u.work, Disk1, withOutput(output));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(filesIn(u.work), AllFour);
    }
}

// A listing is the run's whole result: one that never reached its reader (a full disk under a
// script's `> list`) fails, so a script cannot take a lost list for a file of no system disk.
TEST_F(Tool, AListingThatCannotBeWrittenFails) {
    const std::pair<const char*, Options::Output> outputs[] = {
        {"a pipe whose reader has gone", Options::Output::GonePipe},
        {"a full device", Options::Output::Full},
        {"a closed descriptor", Options::Output::Closed},
    };
    const std::vector<std::string> lists[] = {
        {"--list", "../disk.d88"},
        {"--list", "../disk.d88", "../disk.d88"},
        {"--list", "--system", "../disk.d88"},
    };
    for (const auto& [what, output] : outputs) {
        if (Windows && output == Options::Output::Closed) continue;  // Wine needs its standard handles
        for (const auto& args : lists) {
            SCOPED_TRACE(std::string(what) + ": " + args[1]);
            Work u;
            u.disk();
            Result r = run(u.s, u.work, args, withOutput(output));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "");
        }
    }
}

// Each stream is judged by where it goes itself: a log of the progress lines does not make a
// person's terminal show Shift_JIS, nor the other way round.
TEST_F(Tool, EachStreamIsReadableWhereItGoes) {
    if (Windows) GTEST_SKIP() << "under Wine a terminal is a console for every stream";
    Work u;
    u.disk(image([](Disk& d) { d.tracks.erase(132); }));
    const Environment utf8 = {{"LANG", "C.UTF-8"}};
    const std::string refusal = "MUS00のデータを読み込めません.\n";
    EXPECT_EQ(oneStreamOnTerminal(u, true, utf8), "terminal:" + refusal);
    EXPECT_EQ(oneStreamOnTerminal(u, false, utf8), "captured:" + sjis(refusal));
}

// The help's language is the one the locale names for messages, as setlocale finds it.
TEST_F(Tool, HelpFollowsTheLocaleForMessages) {
    if (Windows) GTEST_SKIP() << "Windows asks the user's display language";
    struct Case {
        Environment locale;
        bool japanese;
    };
    const Case cases[] = {
        {{{"LANG", "ja"}}, true},
        {{{"LANG", "C"}, {"LC_MESSAGES", "ja_JP.UTF-8"}}, true},
        {{{"LC_ALL", "C.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}}, false},
        {{{"LANG", "jv_ID.UTF-8"}}, false},
        {{{"LANG", "ja@x"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.back().second);
        Work u;
        Result r = run(u.s, u.work, {"--help"}, inLocale(c.locale));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Usage: ", 0) != 0, c.japanese) << r.out;
    }
}

// A folder that cannot be synced is said of each file written, once; a file the folder refused has
// had its own message.
TEST_F(Tool, AnUnsyncedFolderIsSaidOfTheFilesWrittenOnly) {
    if (!canInject()) GTEST_SKIP() << "the injection library needs a dynamically linked tool";
    Work u;
    u.disk();
    fs::create_directory(u.at("MUS01"));
    Result r = run(u.s, u.work, Disk1, injecting("fail-folder-sync"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sjis(cannotWrite("MUS01") + notSynced("DRIVER") + notSynced("MUS00") + notSynced("MUS02")));
}

// How many columns a console gives a UTF-8 line: two for a full-width character, one for the rest
// (the half-width katakana among them). Counted here, as a static build under an emulator finds no
// locale for wcswidth.
static int consoleColumns(const std::string& utf8) {
    int columns = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        std::uint32_t cp = length == 1 ? c : c & (0x7F >> length);
        for (int k = 1; k < length && i + k < utf8.size(); ++k) cp = cp << 6 | (utf8[i + k] & 0x3F);
        const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                          (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                          (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                          (cp >= 0xFFE0 && cp <= 0xFFE6);
        columns += wide ? 2 : 1;
        i += static_cast<std::size_t>(length);
    }
    return columns;
}

// Every text's Shift_JIS bytes, escapes written by hand, are what an encoder of its own makes of
// its UTF-8 form; and each line of a window of the program's own fits a console 80 columns wide,
// a number in place of each %s.
TEST(Messages, ShiftJisFormsAgreeAndWindowLinesFitTheConsole) {
    using namespace messages;
    const std::pair<const char*, Text> texts[] = {
        {"Usage", Usage}, {"Cutting", Cutting}, {"CannotOpen", CannotOpen}, {"Not2HD", Not2HD},
        {"NotSystemDisk", NotSystemDisk}, {"CannotRead", CannotRead}, {"CannotWrite", CannotWrite},
        {"NotSynced", NotSynced}, {"Damaged", Damaged}, {"LeftEmpty", LeftEmpty},
        {"HelpJapanese", HelpJapanese}, {"HelpJapaneseWindows", HelpJapaneseWindows},
        {"OptionUsage", OptionUsage}, {"BadDiskNumber", BadDiskNumber}, {"NoSuchDisk", NoSuchDisk},
        {"NoDisks", NoDisks}, {"OtherDiskHint", OtherDiskHint}, {"MoreDisks", MoreDisks},
    };
    const std::pair<const char*, Window> windows[] = {
        {"SavedIn", SavedIn}, {"NothingSaved", NothingSaved}, {"ChooseFolder", ChooseFolder},
        {"DropHint", DropHint}, {"OneAtATime", OneAtATime}, {"PressEnter", PressEnter},
        {"UnknownOption", UnknownOption}, {"ShortcutHint", ShortcutHint}, {"DiskNumberHint", DiskNumberHint},
        {"DiskZeroHint", DiskZeroHint}, {"DroppedSystemDisks", DroppedSystemDisks},
        {"DropOnProgram", DropOnProgram}, {"DropOnShortcut", DropOnShortcut},
        {"MakeDiskShortcut", MakeDiskShortcut}, {"NoneDropped", NoneDropped},
    };
    for (const auto& [name, t] : texts) EXPECT_EQ(t.sjis, sjis(t.utf8)) << name;
    for (const auto& [name, w] : windows) {
        for (const Text& t : {w.english, w.japanese}) {
            EXPECT_EQ(t.sjis, sjis(t.utf8)) << name;
            std::string lines = t.utf8;
            for (std::size_t at; (at = lines.find("%s")) != std::string::npos;) lines.replace(at, 2, "63");
            for (std::size_t from = 0, end; (end = lines.find('\n', from)) != std::string::npos; from = end + 1) {
                const std::string line = lines.substr(from, end - from);
                EXPECT_LE(consoleColumns(line), 79) << name << ": " << line;
            }
        }
    }
}
