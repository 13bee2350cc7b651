// The harness of the end-to-end cases: runs the built n88cut in a scratch folder and reads its
// exit status, the bytes it prints and the files it leaves. N88CUT_EXE and N88CUT_RUNNER (say,
// wine) point the same cases at another build of the tool.
#ifndef N88CUT_TOOL_HARNESS_H
#define N88CUT_TOOL_HARNESS_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "d88fixture.h"
#include "scratch.h"

using fixture::Bytes;
using fixture::Disk;
using fixture::sectors;
namespace fs = std::filesystem;



inline std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

inline const std::string Exe = env("N88CUT_EXE", N88CUT_BINARY);
inline const std::string Runner = env("N88CUT_RUNNER", "");  // wine, or an emulator such as qemu
inline const bool Windows = Exe.size() > 4 && Exe.compare(Exe.size() - 4, 4, ".exe") == 0;

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What a shell command prints; `status` gets its exit status where asked.
inline std::string commandOutput(const std::string& cmd, int* status = nullptr) {
    std::string out;
    std::FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    for (std::size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int closed = p != nullptr ? pclose(p) : -1;
    if (status != nullptr) *status = closed;
    return out;
}

// Shift_JIS from an encoder of its own, so a wrong byte in the tool's texts cannot hide here.
inline std::string sjis(const std::string& utf8) {
    Scratch s;
    fixture::writeFile(s.path("in"), bytes(utf8));
    const std::string cmd = "iconv -f UTF-8 -t CP932 '" + s.path("in") + "'";
    int status = -1;
    std::string out = commandOutput(cmd, &status);
    EXPECT_EQ(status, 0) << cmd;
    return out;
}

struct Result {
    int status = -1;  // -1: killed, by a signal or by the hang guard
    int signal = 0;   // the signal that ended it
    std::string out, err;
    std::string outWhenParked;  // standard output while the injection waited (park-write)
    std::string parkedIn;       // the temporary file it waited in
    mode_t parkedMode = 0;      // that file's permission bits while it waited
};

using Environment = std::vector<std::pair<std::string, std::string>>;

inline constexpr uid_t Nobody = 65534;  // the user, and group, "unprivileged" runs as

struct Options {
    long fileSizeLimit = -1;  // bytes; the signal it raises is left as the tool sets it
    bool oneStream = false;   // standard output and standard error into one file, in order
    bool unprivileged = false;  // run as nobody when the tests run as root
    Environment locale;       // the locale variables the tool sees; none set when empty
    Environment environment;  // other variables set for the run
    mode_t umask = 022;
    std::string program;      // the tool copied to this path and started from there, or ""
    std::string inject;       // what tests/inject.cpp makes happen (N88CUT_INJECT), or ""
    int interrupt = 0;        // a signal sent once the injection waits (park-write), or Resume
    std::function<void()> whileParked;  // done once the injection waits, before that signal
    int ignored = 0;          // a signal the tool is started with ignored (nohup: SIGHUP)
    int blocked = 0;          // a signal the tool is started with blocked, as its parent had it
    bool exactBytes = false;  // Windows: keep the CR of each CR LF
    enum class Output { File, GonePipe, Full, Closed } output = Output::File;  // standard output
};

// Where the injection library can be loaded: a build whose tool links dynamically; or Wine, whose
// own calls of the C library make the Windows program's writes, flushes and closes.
inline const std::string InjectLibrary = N88CUT_INJECT_LIBRARY;
inline bool canInject() { return !InjectLibrary.empty() && !Windows && Runner.empty(); }
inline bool canInjectUnderWine() { return !InjectLibrary.empty() && Windows && Runner == "wine"; }

// Not a signal: the write the injection waits in goes on once the test is done (park-write).
inline constexpr int Resume = -1;

inline Options injecting(const std::string& action, int interrupt = 0) {
    Options o;
    o.inject = action;
    o.interrupt = interrupt;
    return o;
}
inline Options withOutput(Options::Output output) {
    Options o;
    o.output = output;
    return o;
}

inline Options withSizeLimit(long bytes) {
    Options o;
    o.fileSizeLimit = bytes;
    return o;
}
inline Options inOneStream(const Environment& locale = {}) {
    Options o;
    o.oneStream = true;
    o.locale = locale;
    return o;
}
inline Options asNobody(bool unprivileged) {
    Options o;
    o.unprivileged = unprivileged;
    return o;
}

inline Options inLocale(const Environment& locale) {
    Options o;
    o.locale = locale;
    return o;
}

inline void setLocale(const Environment& locale) {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANG"}) unsetenv(name);
    for (const auto& [name, value] : locale) setenv(name.c_str(), value.c_str(), 1);
}

inline std::vector<char*> commandLine(std::vector<std::string>& argv, const std::vector<std::string>& args,
                               const std::string& program = Exe) {
    if (!Runner.empty()) argv.push_back(Runner);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    return cargv;
}

// Runs the tool in `work` with `args`; the image and the captured streams stay outside it.
inline Result run(const Scratch& s, const std::string& work, const std::vector<std::string>& args,
           const Options& opt = {}) {
    // Nobody may not reach the build folder (say, under /root): a copy in the scratch folder.
    const bool dropRoot = opt.unprivileged && getuid() == 0;
    const std::string copy = s.path(Windows ? "n88cut-copy.exe" : "n88cut-copy");
    std::string program = !opt.program.empty() ? opt.program : dropRoot ? copy : Exe;
    if (program != Exe) fs::copy_file(Exe, program, fs::copy_options::overwrite_existing);
    std::vector<std::string> argv;
    std::vector<char*> cargv = commandLine(argv, args, program);
    const std::string out = s.path("stdout"), err = s.path(opt.oneStream ? "stdout" : "stderr");
    const std::string parked = s.path("parked");
    pid_t pid = fork();
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = opt.oneStream ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(work.c_str()) != 0) _exit(126);
        int gone[2];
        switch (opt.output) {
        case Options::Output::File: break;
        case Options::Output::GonePipe:  // the reader has exited before the first line
            if (pipe(gone) != 0 || dup2(gone[1], 1) < 0) _exit(126);
            ::close(gone[0]);
            ::close(gone[1]);
            break;
        case Options::Output::Full:
            if (dup2(::open("/dev/full", O_WRONLY), 1) < 0) _exit(126);
            break;
        case Options::Output::Closed: ::close(1); break;
        }
        if (!opt.inject.empty()) {
            setenv("LD_PRELOAD", InjectLibrary.c_str(), 1);
            setenv("N88CUT_INJECT", opt.inject.c_str(), 1);
            setenv("N88CUT_INJECT_FLAG", parked.c_str(), 1);
            setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);  // the library loads first
        }
        // The tool must survive the size limit's signal itself; Wine, a POSIX program running a
        // Windows one that knows no such signal, is spared it.
        signal(SIGXFSZ, Windows ? SIG_IGN : SIG_DFL);
        if (opt.ignored != 0) signal(opt.ignored, SIG_IGN);
        if (opt.blocked != 0) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, opt.blocked);
            sigprocmask(SIG_BLOCK, &set, nullptr);
        }
        umask(opt.umask);
        if (opt.fileSizeLimit >= 0) {
            rlimit lim{static_cast<rlim_t>(opt.fileSizeLimit), static_cast<rlim_t>(opt.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        if (dropRoot && (setgid(Nobody) != 0 || setuid(Nobody) != 0)) _exit(126);
        if (!opt.locale.empty()) setLocale(opt.locale);
        for (const auto& [name, value] : opt.environment) setenv(name.c_str(), value.c_str(), 1);
        alarm(30);  // a tool that blocks is killed, and the case fails instead of hanging
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    Result r;
    if (pid > 0 && opt.interrupt != 0) {
        for (int i = 0; i < 3000 && !fs::exists(parked); ++i) usleep(10000);
        EXPECT_TRUE(fs::exists(parked)) << "the run never reached its temporary file";
        r.outWhenParked = text(readAll(out));
        r.parkedIn = text(readAll(parked));
        struct stat st {};
        if (stat(r.parkedIn.c_str(), &st) == 0) r.parkedMode = st.st_mode & 07777;
        if (opt.whileParked) opt.whileParked();
        if (opt.interrupt == Resume) {
            fs::remove(parked);
        } else {
            kill(pid, opt.interrupt);
        }
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    }
    r.out = text(readAll(out));
    if (!opt.oneStream) r.err = text(readAll(err));
    if (Windows && !opt.exactBytes) {  // each line feed goes out as CR LF there
        for (std::string* t : {&r.out, &r.err}) {
            for (std::size_t at; (at = t->find("\r\n")) != std::string::npos;) t->erase(at, 1);
        }
    }
    return r;
}

inline std::map<std::string, Bytes> filesIn(const std::string& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        // A link is not a file here, so a link left in place of an output shows as a missing file.
        if (std::filesystem::is_regular_file(e.symlink_status())) {
            files[e.path().filename().string()] = readAll(e.path().string());
        }
    }
    return files;
}

inline Bytes cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// What a whole system disk yields.
inline Bytes driver() {
    Bytes d = sectors(65, 1, 1, 10);
    std::copy_n("ERROR", 5, d.begin() + 139);
    return d;
}
inline const std::map<std::string, Bytes> AllFour = {
    {"DRIVER", driver()},
    {"MUS00", sectors(66, 0, 1, 20)},
    {"MUS01", cut(sectors(65, 1, 11, 14), 1008)},
    {"MUS02", sectors(65, 1, 15, 25)},
};
inline const std::string AllCut = "cutting ... DRIVER\ncutting ... MUS00\ncutting ... MUS01\ncutting ... MUS02\n";

inline std::map<std::string, Bytes> without(std::map<std::string, Bytes> files, const std::string& name) {
    files.erase(name);
    return files;
}

inline Bytes image(const std::function<void(Disk&)>& change) {
    Disk d = fixture::systemDisk();
    change(d);
    return fixture::encode(d);
}

// A disk of only the two tracks the tool reads, so that a file of 65 disks stays small; without
// the signature, a disk that is not a system disk.
inline Disk compact(const std::string& name, int media = 0x20, bool signature = true, int protect = 0) {
    Disk full = fixture::systemDisk();
    Disk d;
    d.name = name;
    d.media = media;
    d.protect = protect;
    d.tracks[131] = full.tracks[131];
    d.tracks[132] = full.tracks[132];
    if (!signature) fixture::find(d, 131, 1)->data[139] = 'e';
    return d;
}

inline std::int64_t trackOffset(int track) { return fixture::layout(fixture::systemDisk()).at(track); }

inline const Bytes Junk(3000, 0x5A);

struct Case {
    const char* what;
    std::optional<Bytes> disk;  // written as ../disk.d88 when present
    std::vector<std::string> args;
    std::map<std::string, Bytes> before;
    int status;
    std::string out;
    std::string err;  // UTF-8; compared after encoding to Shift_JIS
    std::map<std::string, Bytes> after;
};

inline void check(const Case& c) {
    SCOPED_TRACE(c.what);
    Scratch s;
    const std::string work = s.folder("work");
    if (c.disk) s.write("disk.d88", *c.disk);
    for (const auto& [name, content] : c.before) fixture::writeFile(work + "/" + name, content);
    Result r = run(s, work, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, sjis(c.err));
    EXPECT_EQ(filesIn(work), c.after);
}

inline const std::vector<std::string> Disk1 = {"../disk.d88"};

// What this machine lacks to run the tool: "" when nothing.
inline const std::string& Missing() {
    static const std::string missing = [] {
        if (!fs::exists(Exe)) return Exe + " is not built";
        if (!Runner.empty() && commandOutput("command -v '" + Runner + "'").empty()) {
            return Runner + " is not installed";
        }
        return std::string();
    }();
    return missing;
}



inline std::string cannotWrite(const std::string& name) { return name + "を書き込めません.\n"; }
inline std::string notSynced(const std::string& name) {
    return name + "を書き込みましたが, フォルダを同期できませんでした. 停電などで元に戻るおそれがあります.\n";
}
inline std::string damaged(const std::string& name) {
    return name + "を書き込めず, 元に戻すこともできませんでした. " + name + "は壊れています.\n";
}
inline std::string leftEmpty(const std::string& name) {
    return name + "を書き込めず, 空の" + name + "を消すこともできませんでした.\n";
}

// The work folder of a case, the image one level up as ../disk.d88.
struct Work {
    Scratch s;
    std::string work = s.folder("work");
    std::string at(const std::string& name) const { return work + "/" + name; }
    void disk(const Bytes& bytes = fixture::encode(fixture::systemDisk())) { s.write("disk.d88", bytes); }
};

inline void makeFifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path; }

// A filesystem mounted over `dir` for as long as it lives, where the machine lets us: as root, with
// the command's programs (and, for FUSE, /dev/fuse) at hand.
class Mounted {
public:
    Mounted(const std::string& dir, const std::string& command) : dir_(dir) {
        mounted_ = getuid() == 0 && std::system((command + " '" + dir + "' 2>/dev/null").c_str()) == 0;
    }
    ~Mounted() {
        if (mounted_ && std::system(("umount '" + dir_ + "'").c_str()) != 0) {
            std::printf("could not unmount %s\n", dir_.c_str());
        }
    }
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

inline std::string smallTmpfs(const char* size) { return "mount -t tmpfs -o size=" + std::string(size) + " n88cut-test"; }

// Rows this machine cannot run (no root, no FUSE): the others still run, and the test then reports
// itself skipped, naming them and why, so that CTest's summary shows it.
class SkippedRows {
public:
    void add(const std::string& row, const std::string& why) { rows_ += "\n  " + row + ": " + why; }
    bool any() const { return !rows_.empty(); }
    const std::string& text() const { return rows_; }

private:
    std::string rows_;
};
// A small tmpfs (`size` as mount takes it) over the work folder for as long as `small` lives; false,
// with the row noted as skipped, where the machine does not let us mount one.
inline bool smallFilesystemOver(const std::string& dir, const char* size, std::optional<Mounted>& small,
                                SkippedRows& skipped, const std::string& row) {
    small.emplace(dir, smallTmpfs(size));
    if (small->mounted()) return true;
    skipped.add(row, "needs root, to mount a small filesystem");
    return false;
}

#define N88CUT_SKIP_IF_ANY(skipped) \
    if ((skipped).any()) GTEST_SKIP() << "rows not run here:" << (skipped).text()



// The lines a window of the program's own adds, in the user's language.
struct WindowLines {
    std::string savedIn;  // followed by the folder
    std::string nothingSaved, chooseFolder, dropHint, oneAtATime, pressEnter;
    std::function<std::string(const std::string&)> unknownOption;  // of the argument it names
};
inline const WindowLines English = {
    "Saved in: ",
    "Nothing was saved.\n",
    "To save in another folder, set \"Start in\" in the properties of a shortcut\nto n88cut.exe and "
    "drop the image on the shortcut, or run n88cut from\na command prompt in that folder.\n",
    "Drop a .d88 file on this program, or run it from a command prompt.\n",
    "Drop one image at a time: the four files of each would replace those of\nthe others. Nothing was cut.\n",
    "Press Enter to close this window.\n",
    [](const std::string& argument) {
        return "n88cut does not understand \"" + argument + "\": write the options as the line above\nshows. "
               "Nothing was cut.\n";
    },
};
inline const WindowLines Japanese = {
    "保存先フォルダ: ",
    "何も保存しませんでした。\n",
    "別のフォルダに保存するには、n88cut.exeのショートカットのプロパティの\n「作業フォルダー」に保存先を指定して、"
    "そのショートカットにドロップするか、\nコマンド プロンプトで保存先のフォルダに移動してから実行してください。\n",
    ".d88ファイルをこのプログラムにドラッグ＆ドロップするか、\nコマンド プロンプトから実行してください。\n",
    "D88ファイルは1つずつドロップしてください。まとめてドロップすると\n出力ファイルが互いに上書きされてしまうため、"
    "何も切り出しませんでした。\n",
    "Enterキーを押すと終了します。\n",
    [](const std::string& argument) {
        return "「" + argument + "」というオプションはありません。\nオプションは上の Usage: の行のとおりに"
               "指定してください。\n何も切り出しませんでした。\n";
    },
};

// What a person at a terminal sees: both streams on a new pseudo-terminal, its line ends and
// (under Wine) its cursor codes taken out. Where the program holds its window open (Windows, whose
// console Wine makes of the terminal), Enter is pressed once it asks.
// With `captured`, that stream (1 or 2) goes into the file `into` instead; `program` is the tool
// as started from another path.
inline std::string runOnTerminal(const std::string& work, const std::vector<std::string>& args,
                          const Environment& locale, int captured = -1, const std::string& into = "",
                          const std::string& program = Exe) {
    std::vector<std::string> argv;
    std::vector<char*> cargv = commandLine(argv, args, program);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        const int flags = captured == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
        if (captured >= 0 && dup2(::open(into.c_str(), flags, 0644), captured) < 0) {
            _exit(126);
        }
        if (chdir(work.c_str()) != 0) _exit(126);
        setLocale(locale);
        alarm(30);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    std::string screen;
    char buf[4096];
    while (pid > 0) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 100) == 0) {
            // Asked, and quiet since: press Enter (again, where a console took the terminal over
            // after the first and dropped it).
            if (screen.find("Enter") != std::string::npos && write(master, "\r", 1) != 1) break;
            continue;
        }
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        screen.append(buf, n);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
    ::close(master);
    std::string text;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        if (screen[i] == '\r') continue;
        if (screen[i] == '\x1b') {  // a control sequence: ESC [ ... final letter
            while (i + 1 < screen.size() && !std::isalpha(static_cast<unsigned char>(screen[++i]))) {}
            continue;
        }
        text += screen[i];
    }
    return text;
}

// Text as a console 80 columns wide shows it: a longer line (a usage line naming a deep path) goes
// on in the next. Each character outside ASCII here is full-width, two columns.
inline std::string onConsole(const std::string& text) {
    std::string shown;
    std::size_t column = 0;
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        const std::size_t width = c == '\n' || (b >= 0x80 && b < 0xC0) ? 0 : b >= 0xC0 ? 2 : 1;
        if (column + width > 80) {
            shown += '\n';
            column = 0;
        }
        shown += c;
        column = c == '\n' ? 0 : column + width;
    }
    return shown;
}

// What the run printed, without what a window of its own adds when the run is over.
inline std::string beforePause(const std::string& screen) {
    std::size_t end = screen.size();
    for (const WindowLines* lines : {&English, &Japanese}) {
        for (const std::string* added : {&lines->savedIn, &lines->nothingSaved, &lines->chooseFolder,
                                         &lines->dropHint, &lines->oneAtATime, &lines->pressEnter}) {
            end = std::min(end, screen.find(*added));
        }
    }
    return screen.substr(0, end);
}



// A path as the user types it: with backslashes on Windows.
inline std::string typed(std::string path) {
    if (Windows) std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// The system disk with other bytes in its driver area: a look-alike image that must not be cut.
inline Bytes otherDisk() {
    return image([](Disk& d) { fixture::find(d, 131, 2)->data.assign(256, 0x4F); });
}



// The work folder as Windows names it under Wine: on drive Z:, with backslashes.
inline std::string windowsPath(const std::string& path) {
    std::string p = "Z:" + path;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

// A helper program next to n88cut.exe, for what only a Windows program can do (tests/winhelper.cpp).
inline std::string winhelper() { return (fs::path(Exe).parent_path() / "winhelper.exe").string(); }



// Whether a file is still there under a temporary name of the tool's.
inline std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(".n88cut") != std::string::npos) found.push_back(name);
    }
    return found;
}



struct Kept {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    ino_t inode;
    std::map<std::string, std::string> attributes;  // extended attributes, the ACL among them
};

inline Kept whatItHas(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    Kept k{st.st_uid, st.st_gid, st.st_mode & 07777, st.st_ino, {}};
    char names[4096];
    const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t v = lgetxattr(path.c_str(), names + at, value, sizeof value);
        if (v >= 0) k.attributes[names + at] = std::string(value, static_cast<std::size_t>(v));
    }
    return k;
}

// A POSIX access ACL as Linux stores it: version 2, then (tag, permissions, id) entries in order.
inline std::string accessAcl(const std::vector<std::array<std::uint32_t, 3>>& entries) {
    std::string blob;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(2, 4);
    for (const auto& [tag, perm, id] : entries) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    return blob;
}
inline constexpr std::uint32_t AnyId = 0xFFFFFFFF;
// Owner rw, nobody rw, owning group r, mask rw, others nothing: "ls -l" shows the mask as the
// group's bits (0660), though the owning group may only read.
inline const std::string AclWithAMask =
    accessAcl({{0x01, 6, AnyId}, {0x02, 6, Nobody}, {0x04, 4, AnyId}, {0x10, 6, AnyId}, {0x20, 0, AnyId}});



// A FAT volume in a file, mounted through FUSE as USB sticks and SD cards are met: names that differ
// only in case are one file there, under different inode numbers.
inline std::string fatVolume(Scratch& s) {
    const std::string image = s.path("fat.img");
    if (!fs::exists("/dev/fuse") || std::system(("truncate -s 8M '" + image + "' && mkfs.fat '" + image +
                                                 "' >/dev/null 2>&1").c_str()) != 0) {
        return "false";
    }
    return "fusefat -o rw+ '" + image + "'";
}

// An overlay whose upper layer is the scratch folder's "upper", mounted as the work folder.
inline std::string overlay(Scratch& s) {
    const std::string lower = s.folder("lower"), upper = s.folder("upper"), work = s.folder("overlay-work");
    return "mount -t overlay overlay -o lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
}



// Standard error on a new pseudo-terminal, standard output into a file, or the other way round;
// what the one of them that is standard error shows.
inline std::string oneStreamOnTerminal(const Work& u, bool errorOnTerminal, const Environment& locale) {
    const std::string file = u.s.path("captured");
    const std::string screen = runOnTerminal(u.work, Disk1, locale, errorOnTerminal ? 1 : 2, file);
    return errorOnTerminal ? "terminal:" + screen : "captured:" + text(readAll(file));
}

// Every case runs the tool: without it or its runner, each says so and is skipped.
class Tool : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Missing().empty()) GTEST_SKIP() << Missing();
    }
};

#endif
