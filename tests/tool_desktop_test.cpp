// The Windows program on the desktop: its window, its arguments, its package.
#include "tool_harness.h"

// The .exe says what it is: version information, a manifest for long paths, a console program.
TEST_F(Tool, TheWindowsProgramSaysWhatItIs) {
    if (!Windows) GTEST_SKIP() << "not a Windows build";
    std::string version;  // the UTF-16 strings of the version resource, ASCII as they all are
    const std::string raw = commandOutput("wrestool -x --raw --type=16 '" + Exe + "'");
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
        const char c = raw[i + 1] == 0 && raw[i] != 0 ? raw[i] : '|';
        if (c != '|' || version.empty() || version.back() != '|') version += c;  // one | between strings
    }
    for (const char* field :
         {"ProductName|n88cut", "FileVersion|" N88CUT_VERSION, "ProductVersion|" N88CUT_VERSION,
          "OriginalFilename|n88cut.exe", "LegalCopyright|Copyright (c) 2026 the n88cut authors. MIT"}) {
        EXPECT_NE(version.find(field), std::string::npos) << field << " in " << version;
    }
    const std::string manifest = commandOutput("wrestool -x --raw --type=24 '" + Exe + "'");
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"),
              std::string::npos) << manifest;
    EXPECT_NE(manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos);
    const std::string headers = commandOutput("x86_64-w64-mingw32-objdump -p '" + Exe + "'");
    EXPECT_NE(headers.find("(Windows CUI)"), std::string::npos) << "not a console program";
    // Placed anywhere in the whole 64-bit space, and no data executed.
    for (const char* flag : {"HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT"}) {
        EXPECT_NE(headers.find(flag), std::string::npos) << flag;
    }
    EXPECT_EQ(commandOutput("x86_64-w64-mingw32-objdump -h '" + Exe + "' | grep -c debug"), "0\n")
        << "not stripped";
}

// A double-click or a drop gives the program a console of its own, which closes when it ends: it
// says what this run did, in the user's language, and waits for Enter. A folder line after a run
// that saved nothing would point at old files of another disk.
TEST_F(Tool, AWindowOfItsOwnSaysWhatThisRunDidAndWaitsForEnter) {
    if (!Windows) GTEST_SKIP() << "only Windows closes a program's window when it ends";
    const Environment english = {{"LANG", "C.UTF-8"}}, japanese = {{"LANG", "ja_JP.UTF-8"}};
    const Bytes good = fixture::encode(fixture::systemDisk());
    Disk d2dd = fixture::systemDisk();
    d2dd.media = 0x10;
    const std::string usage = "Usage: " + windowsPath(Exe) + " [d88file]\n";
    const std::string optionUsage = "Usage: " + windowsPath(Exe) + " [--disk N] d88file | --list [--system] d88file...\n";
    const std::string refusedEach = "cutting ... DRIVER\n" + cannotWrite("DRIVER") + "cutting ... MUS00\n" +
                                    cannotWrite("MUS00") + "cutting ... MUS01\n" + cannotWrite("MUS01") +
                                    "cutting ... MUS02\n" + cannotWrite("MUS02");
    const std::string refusedOne = "cutting ... DRIVER\ncutting ... MUS00\ncutting ... MUS01\n" +
                                   cannotWrite("MUS01") + "cutting ... MUS02\n";
    const std::string folder = "@";  // the work folder, as Windows names it
    // The help as a captured run prints it, in UTF-8: the window shows that and its own last line.
    auto help = [](const std::string& argument, const Environment& locale) {
        Work h;
        fixture::writeFile(h.s.path("help"), bytes(run(h.s, h.work, {argument}, inLocale(locale)).out));
        return commandOutput("iconv -f CP932 -t UTF-8 '" + h.s.path("help") + "'");
    };
    struct Case {
        const char* what;
        Environment locale;
        std::optional<Bytes> disk;  // ../disk.d88
        std::vector<std::string> folders;  // made in the work folder first
        std::vector<std::string> args;
        std::string shown;  // the window's whole text, until Enter is pressed
        std::map<std::string, Bytes> after;
    };
    const Case cases[] = {
        {"a drop, English", english, good, {}, Disk1,
         AllCut + English.savedIn + folder + "\n" + English.pressEnter, AllFour},
        {"a drop, Japanese", japanese, good, {}, Disk1,
         AllCut + Japanese.savedIn + folder + "\n" + Japanese.pressEnter, AllFour},
        // A console that cannot show Japanese still shows every line of the window's own.
        {"a drop, a console without Japanese", {{"LANG", "C"}}, good, {}, Disk1,
         AllCut + English.savedIn + folder + "\n" + English.pressEnter, AllFour},
        {"a missing image", english, std::nullopt, {}, {"missing.d88"},
         "ファイルをオープンできません.\n" + English.nothingSaved + English.pressEnter, {}},
        {"a folder as the image", japanese, std::nullopt, {"image.d88"}, {"image.d88"},
         "ファイルをオープンできません.\n" + Japanese.nothingSaved + Japanese.pressEnter, {}},
        {"a 2DD image", english, fixture::encode(d2dd), {}, Disk1,
         "このディスクイメージは2HDではないようです.\n" + English.nothingSaved + English.pressEnter, {}},
        {"an image cut short", english, cut(good, 100000), {}, Disk1,
         "PC-8801MHのN88-BASICのシステムディスクではないようです.\n" + English.nothingSaved +
             English.pressEnter, {}},
        {"every file refused", english, good, {"DRIVER", "MUS00", "MUS01", "MUS02"}, Disk1,
         refusedEach + English.nothingSaved + English.chooseFolder + English.pressEnter, {}},
        {"one file refused", japanese, good, {"MUS01"}, Disk1,
         refusedOne + Japanese.savedIn + folder + "\n" + Japanese.chooseFolder + Japanese.pressEnter,
         without(AllFour, "MUS01")},
        {"a double-click", english, std::nullopt, {}, {}, usage + English.dropHint + English.pressEnter, {}},
        {"a double-click, Japanese", japanese, std::nullopt, {}, {}, usage + Japanese.dropHint + Japanese.pressEnter, {}},
        // Several images dropped at once: tool_many_test.cpp.
        // A shortcut whose "Target" holds a mistyped option, an image dropped on it: the window names
        // the argument, under the line that shows how options are written.
        {"--disk=1 on a shortcut", english, good, {}, {"--disk=1", "../disk.d88"},
         optionUsage + English.unknownOption("--disk=1") + English.pressEnter, {}},
        {"--disk1 on a shortcut, Japanese", japanese, good, {}, {"--disk1", "../disk.d88"},
         optionUsage + Japanese.unknownOption("--disk1") + Japanese.pressEnter, {}},
        {"/disk:1 on a shortcut", english, good, {}, {"/disk:1", "../disk.d88"},
         optionUsage + English.unknownOption("/disk:1") + English.pressEnter, {}},
        {"-d 1 on a shortcut, Japanese", japanese, good, {}, {"-d", "1", "../disk.d88"},
         optionUsage + Japanese.unknownOption("-d") + Japanese.pressEnter, {}},
        // A shortcut with an option, double-clicked, says what the program itself says.
        {"a --disk 1 shortcut double-clicked", english, std::nullopt, {}, {"--disk", "1"},
         optionUsage + English.dropHint + English.pressEnter, {}},
        {"a --list shortcut double-clicked, Japanese", japanese, std::nullopt, {}, {"--list"},
         optionUsage + Japanese.dropHint + Japanese.pressEnter, {}},
        // No Windows file name holds '?': /? is the help a Windows user asks for first.
        {"/?", english, good, {}, {"/?"}, help("/?", english) + English.pressEnter, {}},
        {"-?", japanese, good, {}, {"-?"}, help("-?", japanese) + Japanese.pressEnter, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        if (c.disk) u.disk(*c.disk);
        for (const std::string& name : c.folders) fs::create_directory(u.at(name));
        const std::string screen = runOnTerminal(u.work, c.args, c.locale);
        std::string shown = c.shown;
        if (const std::size_t at = shown.find(folder + "\n"); at != std::string::npos) {
            shown.replace(at, folder.size(), windowsPath(u.work));
        }
        EXPECT_EQ(screen, onConsole(shown) + "\n");  // the Enter pressed, echoed as the window reads it
        EXPECT_EQ(filesIn(u.work), c.after);
    }
    // Captured, nothing is added and nothing waits.
    Work u;
    u.disk();
    Result r = run(u.s, u.work, Disk1, inLocale(english));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, AllCut);
}

// A name that is not valid UTF-16 (a lone surrogate, which NTFS allows) names no file of ours;
// converted, it would become U+FFFD and open a look-alike.
TEST_F(Tool, AnArgumentThatIsNotUnicodeOpensNothing) {
    if (!Windows) GTEST_SKIP() << "only Windows arguments are UTF-16";
    Work u;
    ASSERT_TRUE(fixture::writeFile(u.at("disk\xEF\xBF\xBD.d88"), fixture::encode(fixture::systemDisk())));
    std::vector<std::string> argv;
    std::vector<char*> cargv = commandLine(argv, {"lone-surrogate", Exe, "disk", ".d88"}, winhelper());
    const std::string cmd = "cd '" + u.work + "' && " + [&] {
        std::string line;
        for (const std::string& a : argv) line += "'" + a + "' ";
        return line;
    }() + "2>&1";
    int status = -1;
    const std::string out = commandOutput(cmd, &status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_EQ(out, sjis("ファイルをオープンできません.\r\n"));
    EXPECT_EQ(filesIn(u.work).size(), 1u);
}

// What a Windows user unpacks: the program, and texts that open with a double-click and show
// their lines in every Notepad.
TEST_F(Tool, TheWindowsZipHoldsTextsNotepadOpens) {
    if (!Windows) GTEST_SKIP() << "not a Windows build";
    Scratch s;
    const std::string zip = commandOutput("ls '" + fs::path(Exe).parent_path().string() + "'/n88cut-*-win64.zip");
    ASSERT_FALSE(zip.empty()) << "no ZIP beside " << Exe;
    ASSERT_EQ(std::system(("cd '" + s.path("") + "' && cmake -E tar xf '" + zip.substr(0, zip.size() - 1) + "'").c_str()), 0);
    for (const char* name : {"n88cut.exe", "LICENSE.txt", "README.txt", "README-ja.txt"}) {
        EXPECT_TRUE(fs::exists(s.path(name))) << name;
    }
    auto crlf = [](const std::string& t) {
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '\n' && (i == 0 || t[i - 1] != '\r')) return false;
        }
        return t.find('\n') != std::string::npos;
    };
    const std::string licence = text(readAll(s.path("LICENSE.txt")));
    const std::string english = text(readAll(s.path("README.txt")));
    const std::string japanese = text(readAll(s.path("README-ja.txt")));
    EXPECT_TRUE(crlf(licence) && crlf(english) && crlf(japanese));
    EXPECT_NE(licence.find("MIT"), std::string::npos);
    for (const std::string* readme : {&english, &japanese}) {  // both hold Japanese
        EXPECT_EQ(readme->rfind("\xEF\xBB\xBF", 0), 0u) << "no byte-order mark";
    }
    // What a Windows user asks first, in the words Windows shows them (unblocking, Windows 11's
    // menus, a Home edition's registry, a drive change in cmd, exit codes, quoted paths).
    for (const char* topic : {"64-bit Windows", "Unblock", "double-click", "drop", "Start in", "Show more options",
                              "SmartScreen", "Smart App Control", "LongPathsEnabled", "reg add", "cd /d",
                              "%ERRORLEVEL%", "$LASTEXITCODE", "PowerShell 7.4", "-ArgumentList", "n88cut /?"}) {
        EXPECT_NE(english.find(topic), std::string::npos) << topic;
    }
    for (const char* topic : {"動作環境", "64 ビット版", "許可する", "ダブルクリック", "ドラッグ＆ドロップ", "作業フォルダー",
                              "その他のオプションを確認", "SmartScreen", "スマート アプリ コントロール",
                              "LongPathsEnabled", "reg add", "cd /d", "%ERRORLEVEL%", "$LASTEXITCODE",
                              "PowerShell 7.4", "-ArgumentList", "n88cut /?", "終了コード"}) {
        EXPECT_NE(japanese.find(topic), std::string::npos) << topic;
    }
    EXPECT_EQ(japanese.find("終了ステータス"), std::string::npos) << "Windows speaks of exit codes";
}

// A front end that starts the tool without a window (CreateNoWindow, pythonw) waits for it: on a
// console nobody sees, the run must end by itself. (A window started hidden, SW_HIDE, gets no
// console input under Wine, so only Windows itself would show that case.)
TEST_F(Tool, OnAConsoleWithoutAWindowTheRunEndsByItself) {
    if (!Windows) GTEST_SKIP() << "Windows consoles";
    Work u;
    u.disk();
    std::vector<std::string> argv;
    commandLine(argv, {"no-window", Exe, "../disk.d88"}, winhelper());
    std::string line = "cd '" + u.work + "' && ";
    for (const std::string& a : argv) line += "'" + a + "' ";
    int status = -1;
    const std::string out = commandOutput(line + "</dev/null 2>&1", &status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: still waiting after 20 seconds\n" << out;
    EXPECT_EQ(filesIn(u.work), AllFour);
}

// Only a console the program has to itself, with its input and output there, is a window of its
// own: a run from cmd.exe, or with either stream elsewhere, adds nothing and waits for nothing.
TEST_F(Tool, AWindowSharedOrPartlyElsewhereIsNotItsOwn) {
    if (!Windows) GTEST_SKIP() << "Windows consoles";
    Work u;
    u.disk();
    const Environment utf8 = {{"LANG", "C.UTF-8"}};
    const std::string fromCmd =
        runOnTerminal(u.work, {"/c", windowsPath(Exe), "..\\disk.d88"}, utf8, -1, "", "cmd");
    EXPECT_EQ(fromCmd.find(English.pressEnter), std::string::npos) << fromCmd;
    EXPECT_NE(fromCmd.find("cutting ... MUS02"), std::string::npos) << fromCmd;
    const std::string inputElsewhere = runOnTerminal(u.work, Disk1, utf8, 0, "/dev/null");
    EXPECT_EQ(inputElsewhere, AllCut);
    runOnTerminal(u.work, Disk1, utf8, 1, u.s.path("captured"));
    std::string captured = text(readAll(u.s.path("captured")));
    captured.erase(std::remove(captured.begin(), captured.end(), '\r'), captured.end());
    EXPECT_EQ(captured, AllCut);
}
