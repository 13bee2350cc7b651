// A folder of its own for each test, removed afterwards.
#ifndef N88CUT_SCRATCH_H
#define N88CUT_SCRATCH_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "d88fixture.h"

class Scratch {
public:
    Scratch() {
        std::string templ = (std::filesystem::temp_directory_path() / "n88cut-XXXXXX").string();
        dir_ = mkdtemp(templ.data());
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // A new folder inside, by its path.
    std::string folder(const std::string& name) const {
        std::filesystem::create_directories(dir_ / name);
        return path(name);
    }
    const std::filesystem::path& dir() const { return dir_; }

    std::string write(const std::string& name, const fixture::Bytes& bytes) const {
        fixture::writeFile(path(name), bytes);
        return path(name);
    }

private:
    std::filesystem::path dir_;
};

// The descriptors this process has open.
inline std::size_t openDescriptors() {
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it) {
        ++n;
    }
    return n;
}

// A stream over `inner` that calls `beforeRead` with the file position ahead of each read and
// `afterRead` with the bytes that arrived: for tests that count what the reader takes from its
// file, or change the file at a chosen read.
using ReadHook = void (*)(std::int64_t);
inline std::FILE* watchedStream(std::FILE* inner, ReadHook beforeRead, ReadHook afterRead) {
    struct Watched {
        std::FILE* inner;
        ReadHook before, after;
    };
    cookie_io_functions_t io{};
    io.read = [](void* cookie, char* buf, std::size_t size) -> ssize_t {
        auto* w = static_cast<Watched*>(cookie);
        if (w->before != nullptr) w->before(ftello(w->inner));
        const std::size_t n = std::fread(buf, 1, size, w->inner);
        if (w->after != nullptr) w->after(static_cast<std::int64_t>(n));
        return static_cast<ssize_t>(n);
    };
    io.seek = [](void* cookie, off64_t* offset, int whence) -> int {
        auto* w = static_cast<Watched*>(cookie);
        if (fseeko(w->inner, *offset, whence) != 0) return -1;
        *offset = ftello(w->inner);
        return 0;
    };
    io.close = [](void* cookie) -> int {
        auto* w = static_cast<Watched*>(cookie);
        const int closed = std::fclose(w->inner);
        delete w;
        return closed;
    };
    return fopencookie(new Watched{inner, beforeRead, afterRead}, "rb", io);
}

inline fixture::Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return fixture::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#endif
