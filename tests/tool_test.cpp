// Runs the built n88cut in a scratch folder and checks its exit status, the bytes it prints and
// the files it leaves. N88CUT_EXE and N88CUT_RUNNER (say, wine) point the same cases at another
// build of the tool.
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

namespace {

std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

const std::string Exe = env("N88CUT_EXE", N88CUT_BINARY);
const std::string Runner = env("N88CUT_RUNNER", "");  // wine, or an emulator such as qemu
const bool Windows = Exe.size() > 4 && Exe.compare(Exe.size() - 4, 4, ".exe") == 0;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What a shell command prints; `status` gets its exit status where asked.
std::string commandOutput(const std::string& cmd, int* status = nullptr) {
    std::string out;
    std::FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    for (std::size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int closed = p != nullptr ? pclose(p) : -1;
    if (status != nullptr) *status = closed;
    return out;
}

// Shift_JIS from an encoder of its own, so a wrong byte in the tool's texts cannot hide here.
std::string sjis(const std::string& utf8) {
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
};

using Environment = std::vector<std::pair<std::string, std::string>>;

constexpr uid_t Nobody = 65534;  // the user, and group, "unprivileged" runs as

struct Options {
    long fileSizeLimit = -1;  // bytes; the signal it raises is left as the tool sets it
    bool oneStream = false;   // standard output and standard error into one file, in order
    bool unprivileged = false;  // run as nobody when the tests run as root
    Environment locale;       // the locale variables the tool sees; none set when empty
    std::string program;      // the tool copied to this path and started from there, or ""
    std::string inject;       // what tests/inject.cpp makes happen (N88CUT_INJECT), or ""
    int interrupt = 0;        // a signal sent once the injection waits (park-write)
    bool exactBytes = false;  // Windows: keep the CR of each CR LF
    enum class Output { File, GonePipe, Full, Closed } output = Output::File;  // standard output
};

// Where the injection library can be loaded: a build whose tool links dynamically.
const std::string InjectLibrary = N88CUT_INJECT_LIBRARY;
bool canInject() { return !InjectLibrary.empty() && !Windows && Runner.empty(); }

Options injecting(const std::string& action, int interrupt = 0) {
    Options o;
    o.inject = action;
    o.interrupt = interrupt;
    return o;
}
Options withOutput(Options::Output output) {
    Options o;
    o.output = output;
    return o;
}

Options withSizeLimit(long bytes) {
    Options o;
    o.fileSizeLimit = bytes;
    return o;
}
Options inOneStream(const Environment& locale = {}) {
    Options o;
    o.oneStream = true;
    o.locale = locale;
    return o;
}
Options asNobody(bool unprivileged) {
    Options o;
    o.unprivileged = unprivileged;
    return o;
}

Options inLocale(const Environment& locale) {
    Options o;
    o.locale = locale;
    return o;
}

void setLocale(const Environment& locale) {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) unsetenv(name);
    for (const auto& [name, value] : locale) setenv(name.c_str(), value.c_str(), 1);
}

std::vector<char*> commandLine(std::vector<std::string>& argv, const std::vector<std::string>& args,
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
Result run(const Scratch& s, const std::string& work, const std::vector<std::string>& args,
           const Options& opt = {}) {
    // Nobody may not reach the build folder (say, under /root): a copy in the scratch folder.
    const bool dropRoot = opt.unprivileged && getuid() == 0;
    std::string program = !opt.program.empty() ? opt.program : dropRoot ? s.path("n88cut-copy") : Exe;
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
        umask(022);
        if (opt.fileSizeLimit >= 0) {
            rlimit lim{static_cast<rlim_t>(opt.fileSizeLimit), static_cast<rlim_t>(opt.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        if (dropRoot && (setgid(Nobody) != 0 || setuid(Nobody) != 0)) _exit(126);
        if (!opt.locale.empty()) setLocale(opt.locale);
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
        kill(pid, opt.interrupt);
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

std::map<std::string, Bytes> filesIn(const std::string& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        // A link is not a file here, so a link left in place of an output shows as a missing file.
        if (std::filesystem::is_regular_file(e.symlink_status())) {
            files[e.path().filename().string()] = readAll(e.path().string());
        }
    }
    return files;
}

Bytes cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// What a whole system disk yields.
Bytes driver() {
    Bytes d = sectors(65, 1, 1, 10);
    std::copy_n("ERROR", 5, d.begin() + 139);
    return d;
}
const std::map<std::string, Bytes> AllFour = {
    {"DRIVER", driver()},
    {"MUS00", sectors(66, 0, 1, 20)},
    {"MUS01", cut(sectors(65, 1, 11, 14), 1008)},
    {"MUS02", sectors(65, 1, 15, 25)},
};
const std::string AllCut = "cutting ... DRIVER\ncutting ... MUS00\ncutting ... MUS01\ncutting ... MUS02\n";

std::map<std::string, Bytes> without(std::map<std::string, Bytes> files, const std::string& name) {
    files.erase(name);
    return files;
}

Bytes image(const std::function<void(Disk&)>& change) {
    Disk d = fixture::systemDisk();
    change(d);
    return fixture::encode(d);
}

std::int64_t trackOffset(int track) { return fixture::layout(fixture::systemDisk()).at(track); }

const Bytes Junk(3000, 0x5A);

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

void check(const Case& c) {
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

const std::vector<std::string> Disk1 = {"../disk.d88"};

// What this machine lacks to run the tool: "" when nothing.
const std::string& Missing() {
    static const std::string missing = [] {
        if (!fs::exists(Exe)) return Exe + " is not built";
        if (!Runner.empty() && commandOutput("command -v '" + Runner + "'").empty()) {
            return Runner + " is not installed";
        }
        return std::string();
    }();
    return missing;
}

// A runner such as Wine may say things of its own on its first start; have that over before the
// cases compare standard error.
class WarmUp : public ::testing::Environment {
public:
    void SetUp() override {
        if (Runner.empty() || !Missing().empty()) return;
        Scratch s;
        run(s, s.path(""), {});
    }
};
const auto* const warmUp = ::testing::AddGlobalTestEnvironment(new WarmUp);

}  // namespace

// Every case runs the tool: without it or its runner, each says so and is skipped.
class Tool : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Missing().empty()) GTEST_SKIP() << Missing();
    }
};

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

namespace {

std::string cannotWrite(const std::string& name) { return name + "を書き込めません.\n"; }

// The work folder of a case, the image one level up as ../disk.d88.
struct Work {
    Scratch s;
    std::string work = s.folder("work");
    std::string at(const std::string& name) const { return work + "/" + name; }
    void disk(const Bytes& bytes = fixture::encode(fixture::systemDisk())) { s.write("disk.d88", bytes); }
};

void makeFifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path; }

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

std::string smallTmpfs(const char* size) { return "mount -t tmpfs -o size=" + std::string(size) + " n88cut-test"; }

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
#define N88CUT_SKIP_IF_ANY(skipped) \
    if ((skipped).any()) GTEST_SKIP() << "rows not run here:" << (skipped).text()

}  // namespace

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

namespace {

const std::string SavedIn = "保存先フォルダ: ";
const std::string DropHint =
    ".d88ファイルをこのプログラムにドラッグ＆ドロップするか、コマンドプロンプトから実行してください.\n";
const std::string PressEnter = "Enterキーを押すと終了します.\n";

// What a person at a terminal sees: both streams on a new pseudo-terminal, its line ends and
// (under Wine) its cursor codes taken out. Where the program holds its window open (Windows, whose
// console Wine makes of the terminal), Enter is pressed once it asks.
// With `captured`, that stream (1 or 2) goes into the file `into` instead.
std::string runOnTerminal(const std::string& work, const std::vector<std::string>& args,
                          const Environment& locale, int captured = -1, const std::string& into = "") {
    std::vector<std::string> argv;
    std::vector<char*> cargv = commandLine(argv, args);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (captured >= 0 && dup2(::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), captured) < 0) {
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

// What the run printed, without what a window of its own adds when the run is over.
std::string beforePause(const std::string& screen) {
    std::size_t end = screen.size();
    for (const std::string& added : {SavedIn, DropHint, PressEnter}) end = std::min(end, screen.find(added));
    return screen.substr(0, end);
}

}  // namespace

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

namespace {

// A path as the user types it: with backslashes on Windows.
std::string typed(std::string path) {
    if (Windows) std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// The system disk with other bytes in its driver area: a look-alike image that must not be cut.
Bytes otherDisk() {
    return image([](Disk& d) { fixture::find(d, 131, 2)->data.assign(256, 0x4F); });
}

}  // namespace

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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Work u;
        fixture::writeFile(u.at("--help"), fixture::encode(fixture::systemDisk()));
        Result r = run(u.s, u.work, c.args, inLocale({{"LANG", "C"}}));
        EXPECT_EQ(r.status, c.status);
        if (c.out == "Usage: ") {  // what it reads, the four files, where they go, the status
            EXPECT_EQ(r.out.rfind("Usage: ", 0), 0u) << r.out;
            for (const char* fact : {" [d88file]\n", "D88 disk image", "DRIVER", "MUS02", "current folder", "Exit status"}) {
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
    EXPECT_NE(decoded.find("ディスクイメージ"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("MUS02"), std::string::npos) << decoded;
    EXPECT_EQ(beforePause(runOnTerminal(u.work, {"--help"}, {{"LANG", "ja_JP.UTF-8"}})), decoded);
}

namespace {

// The work folder as Windows names it under Wine: on drive Z:, with backslashes.
std::string windowsPath(const std::string& path) {
    std::string p = "Z:" + path;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

// A helper program next to n88cut.exe, for what only a Windows program can do (tests/winhelper.cpp).
std::string winhelper() { return (fs::path(Exe).parent_path() / "winhelper.exe").string(); }

}  // namespace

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

// Captured output is Shift_JIS throughout: the program's own path in the usage line too.
TEST_F(Tool, TheUsageLineNamesTheProgramInShiftJis) {
    if (!Windows) GTEST_SKIP() << "elsewhere the path goes out as the bytes it was given";
    Work u;
    const std::string program = u.s.folder("ツール Ω Ä") + "/n88cut.exe";
    // Wine takes Unix names in the locale's character set: a UTF-8 one, as on any desktop.
    Result r = run(u.s, u.work, {}, [&] {
        Options o = inLocale({{"LANG", "C.UTF-8"}});
        o.program = program;
        return o;
    }());
    EXPECT_EQ(r.status, 1);
    // 932 has ツ and Ω but no Ä: that one becomes '?', not a look-alike A.
    EXPECT_EQ(r.err, sjis("Usage: " + windowsPath(u.s.path("ツール Ω ?")) + "\\n88cut.exe [d88file]\n"));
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

namespace {

// Whether a file is still there under a temporary name of the tool's.
std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(".n88cut") != std::string::npos) found.push_back(name);
    }
    return found;
}

}  // namespace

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

namespace {

struct Kept {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    ino_t inode;
    std::map<std::string, std::string> attributes;  // extended attributes, the ACL among them
};

Kept whatItHas(const std::string& path) {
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
std::string accessAcl(const std::vector<std::array<std::uint32_t, 3>>& entries) {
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
constexpr std::uint32_t AnyId = 0xFFFFFFFF;
// Owner rw, nobody rw, owning group r, mask rw, others nothing: "ls -l" shows the mask as the
// group's bits (0660), though the owning group may only read.
const std::string AclWithAMask =
    accessAcl({{0x01, 6, AnyId}, {0x02, 6, Nobody}, {0x04, 4, AnyId}, {0x10, 6, AnyId}, {0x20, 0, AnyId}});

}  // namespace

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

namespace {

// A FAT volume in a file, mounted through FUSE as USB sticks and SD cards are met: names that differ
// only in case are one file there, under different inode numbers.
std::string fatVolume(Scratch& s) {
    const std::string image = s.path("fat.img");
    if (!fs::exists("/dev/fuse") || std::system(("truncate -s 8M '" + image + "' && mkfs.fat '" + image +
                                                 "' >/dev/null 2>&1").c_str()) != 0) {
        return "false";
    }
    return "fusefat -o rw+ '" + image + "'";
}

}  // namespace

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

namespace {

// Standard error on a new pseudo-terminal, standard output into a file, or the other way round;
// what the one of them that is standard error shows.
std::string oneStreamOnTerminal(const Work& u, bool errorOnTerminal, const Environment& locale) {
    const std::string file = u.s.path("captured");
    const std::string screen = runOnTerminal(u.work, Disk1, locale, errorOnTerminal ? 1 : 2, file);
    return errorOnTerminal ? "terminal:" + screen : "captured:" + text(readAll(file));
}

}  // namespace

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
