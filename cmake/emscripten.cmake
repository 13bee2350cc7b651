# The page: Debian's emscripten (3.1.x) through cmake/emscripten/, which lets it build its system
# libraries once.
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/emscripten/emcc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/emscripten/em++)
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
