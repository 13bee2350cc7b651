// The n88cut command: checks a D88 image of an N88-BASIC 2HD system disk and cuts the music
// driver and three music data areas out of it into files in the current directory.
#ifndef N88CUT_N88CUT_H
#define N88CUT_N88CUT_H

#include <cstdint>
#include <cstdio>

// Reads sectors into the transfer buffer and writes `length` of them, from `skip` on, to `name`.
// False, with a message on standard error, when the area could not be read whole or the file
// could not be replaced whole (or is the image itself); an existing file of that name is then
// left as it was.
bool cutFile(const char* name, std::int32_t track, std::int32_t c, std::int32_t h, std::int32_t r,
             std::int32_t n, std::int32_t skip, std::int32_t length);

// The main routine; its result is the exit status.
int n88cutMain(int argc, char** argv);

// For tests: a stand-in for the stream the image is read through, given the stream the tool
// opened (say, one that changes the file at a chosen read). Null: the stream itself.
using ImageStreamWrapper = std::FILE* (*)(std::FILE* opened);
void wrapImageStream(ImageStreamWrapper wrapper);

#endif
