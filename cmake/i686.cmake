# Cross-builds for 32-bit x86, where off_t and time_t are 32 bits unless asked otherwise (Debian:
# g++-i686-linux-gnu).
set(N88CUT_CROSS_PROCESSOR i686)
set(N88CUT_CROSS_TRIPLE i686-linux-gnu)
set(N88CUT_CROSS_EMULATOR qemu-i386-static)
set(N88CUT_DEBIAN_ARCHITECTURE i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
