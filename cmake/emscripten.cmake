# The page: Debian's emscripten (3.1.x) through cmake/emscripten/, which lets it build its system
# libraries once.
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/emscripten/emcc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/emscripten/em++)
set(N88CUT_EMSCRIPTEN_PLATFORM /usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
if(NOT EXISTS ${N88CUT_EMSCRIPTEN_PLATFORM})
  message(FATAL_ERROR "The page is built with Debian's emscripten, which is not installed: "
                      "apt-get install emscripten nodejs npm (as root), then run this preset again.")
endif()
include(${N88CUT_EMSCRIPTEN_PLATFORM})
