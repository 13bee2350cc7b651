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

// A double-click or a drop gives the program a console of its own, which closes when it ends.
TEST_F(Tool, AWindowOfItsOwnSaysWhereTheFilesWentAndWaitsForEnter) {
    if (!Windows) GTEST_SKIP() << "only Windows closes a program's window when it ends";
    Work u;
    u.disk();
    // Wine makes a pseudo-terminal the program's own console: the only process on it.
    const Environment utf8 = {{"LANG", "C.UTF-8"}};
    const std::string dropped = runOnTerminal(u.work, Disk1, utf8);
    EXPECT_EQ(dropped.rfind(AllCut + SavedIn + windowsPath(u.work) + "\n" + PressEnter, 0), 0u) << dropped;
    EXPECT_EQ(filesIn(u.work), AllFour);
    const std::string clicked = runOnTerminal(u.work, {}, utf8);
    EXPECT_EQ(clicked.rfind("Usage: ", 0), 0u) << clicked;
    EXPECT_NE(clicked.find(" [d88file]\n" + DropHint + PressEnter), std::string::npos) << clicked;
    // Captured, nothing is added and nothing waits.
    Result r = run(u.s, u.work, Disk1, inLocale(utf8));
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
    for (const char* topic : {"double-click", "drop", "Start in", "SmartScreen", "LongPathsEnabled", "PowerShell"}) {
        EXPECT_NE(english.find(topic), std::string::npos) << topic;
    }
    for (const char* topic : {"ダブルクリック", "ドラッグ＆ドロップ", "作業フォルダー", "SmartScreen", "LongPathsEnabled", "PowerShell"}) {
        EXPECT_NE(japanese.find(topic), std::string::npos) << topic;
    }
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
    EXPECT_EQ(fromCmd.find(PressEnter), std::string::npos) << fromCmd;
    EXPECT_NE(fromCmd.find("cutting ... MUS02"), std::string::npos) << fromCmd;
    const std::string inputElsewhere = runOnTerminal(u.work, Disk1, utf8, 0, "/dev/null");
    EXPECT_EQ(inputElsewhere, AllCut);
    runOnTerminal(u.work, Disk1, utf8, 1, u.s.path("captured"));
    std::string captured = text(readAll(u.s.path("captured")));
    captured.erase(std::remove(captured.begin(), captured.end(), '\r'), captured.end());
    EXPECT_EQ(captured, AllCut);
}
