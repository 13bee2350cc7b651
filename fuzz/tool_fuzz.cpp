// Runs the whole tool on any byte string, in a scratch folder of its own.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "n88cut.h"

// In the folder TMPDIR names (fuzz/run.sh gives each run its own), else /tmp.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char dir[4096];
    const char* tmp = std::getenv("TMPDIR");
    std::snprintf(dir, sizeof dir, "%s/n88cut-tool-fuzz-XXXXXX", tmp != nullptr ? tmp : "/tmp");
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen("in.d88", "wb");
    if (f == nullptr) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    char program[] = "n88cut";
    char image[] = "in.d88";
    char* argv[] = {program, image, nullptr};
    // Nothing is cut from a disk without the signature: a run takes nothing from the one before it
    // (fuzz/regressions/01-* then 02-* once cut three files).
    const char* outputs[] = {"DRIVER", "MUS00", "MUS01", "MUS02"};
    for (const char* name : outputs) std::remove(name);
    n88cutMain(2, argv);
    const char signature[] = "ERROR";
    if (std::search(data, data + size, signature, signature + 5) == data + size) {
        for (const char* name : outputs) {
            if (std::FILE* cut = std::fopen(name, "rb")) {
                std::fclose(cut);
                std::abort();
            }
        }
    }
    // The listing reads every disk's header and signature sector, and prints each name.
    char list[] = "--list";
    char* listing[] = {program, list, image, nullptr};
    n88cutMain(3, listing);
    // The same file twice, the reader reopened between, in the script's form.
    char system[] = "--system";
    char* twice[] = {program, list, system, image, image, nullptr};
    n88cutMain(5, twice);
    return 0;
}
