// The browser (Emscripten, in a Web Worker): the image is a File the page mounted read-only, read
// by the reader's own seeks from a stream the worker keeps; the four files and the messages go to
// the page, which shows and saves them. Nothing here touches a disk.
#include <emscripten.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "platform.h"

namespace platform {

namespace {

// The page takes each message and file as it comes, in the order the tool makes them.
EM_JS(void, pageMessage, (int error, const char* utf8, int length), {
    Module["onMessage"](error !== 0, UTF8ToString(utf8, length));
});
EM_JS(void, pageFile, (const char* name, const unsigned char* data, int length), {
    Module["onFile"](UTF8ToString(name), HEAPU8.slice(data, data + length));
});
// A File is read only by waiting for it: the run pauses here (Asyncify) until the bytes are in.
EM_ASYNC_JS(int, pageReadImage, (double offset, unsigned char* dest, int count), {
    return await Module["readImage"](offset, dest, count);
});
EM_JS(int, pageReadsJapanese, (), {
    return Module["japanese"] ? 1 : 0;
});
// The browser's own decoder, a byte that starts no character shown as '?'.
EM_JS(void, decodeSjis, (const char* sjis, int length, char* utf8, int room), {
    const text = new TextDecoder("shift_jis").decode(HEAPU8.subarray(sjis, sjis + length));
    stringToUTF8(text.split(String.fromCharCode(0xFFFD)).join("?"), utf8, room);
});

void describe(const struct stat& st, FileId& id) {
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.index[0] = static_cast<std::uint64_t>(st.st_ino);
    id.index[1] = 0;
    id.size = static_cast<std::int64_t>(st.st_size);
    id.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

}  // namespace

void startProcess(int&, char**&) {}

std::FILE* openImage(const char* path, FileId& id) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return nullptr;
    describe(st, id);
    id.handle = fileno(f);
    return f;
}

std::int32_t readImageAt(const FileId&, std::int64_t offset, unsigned char* dest, std::int32_t count) {
    return pageReadImage(static_cast<double>(offset), dest, count);
}

// A File is a snapshot: one changed on disk since it was chosen fails every read instead.
bool unchanged(const FileId&) { return true; }

// No file of the page can be the image, a link or a folder: the page holds the bytes and the user
// saves them.
Outcome replaceFile(const char* name, const unsigned char* data, std::int32_t length, const FileId&) {
    pageFile(name, data, length);
    return Outcome::Written;
}

// Nothing is renamed on a disk: the page holds the files until the user saves them.
bool syncFolder() { return true; }

// The page shows text: the UTF-8 form, whichever stream.
bool writeMessage(Stream stream, const char*, std::size_t, const char* utf8, std::size_t utf8Length) {
    pageMessage(stream == Stream::Error ? 1 : 0, utf8, static_cast<int>(utf8Length));
    return true;
}

const char* sjisName(const char* name) { return name; }

// The page offers its own choice of disk where the command line would hint at one, and shows
// every line as the tool writes it when captured.
bool personReads(Stream) { return false; }

const char* nameFromSjis(const char* sjis) {
    static char utf8[256];  // 16 bytes of name, 3 bytes of UTF-8 each at most
    decodeSjis(sjis, static_cast<int>(std::strlen(sjis)), utf8, static_cast<int>(sizeof utf8));
    return utf8;
}

// The page's names are the Files' own, UTF-8.
const char* fileNameForPerson(const char* name) { return name; }

// Each file the page reads is named by itself.
const char* firstMatch(const char* argument) { return argument; }
const char* nextMatch() { return nullptr; }
bool isPattern(const char*) { return false; }

// The language the page is shown in.
bool readsJapanese() { return pageReadsJapanese() != 0; }

// A page is the same page on every system.
bool onWindows() { return false; }

// A page keeps its lines after the run: nothing to hold open.
bool ownsWindow() { return false; }
const char* currentFolder() { return ""; }
void waitForEnter() {}

}  // namespace platform
