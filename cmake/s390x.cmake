# Cross-builds for 64-bit s390x, a big-endian machine, to prove that byte order never matters
# (Debian: g++-s390x-linux-gnu).
set(N88CUT_CROSS_PROCESSOR s390x)
set(N88CUT_CROSS_TRIPLE s390x-linux-gnu)
set(N88CUT_CROSS_EMULATOR qemu-s390x-static)
set(N88CUT_DEBIAN_ARCHITECTURE s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
