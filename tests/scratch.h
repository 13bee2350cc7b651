// A folder of its own for each test, removed afterwards.
#ifndef N88CUT_SCRATCH_H
#define N88CUT_SCRATCH_H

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

inline fixture::Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return fixture::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#endif
