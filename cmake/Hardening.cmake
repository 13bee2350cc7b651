# The protections a distribution gives its own packages, in every build we ship: the tool reads
# files from strangers. (The sanitizer and fuzz builds check more and take none of these.)
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

add_compile_options(-fstack-protector-strong)
# Probes that keep a large frame from jumping the stack guard, and branch targets marked for
# control-flow enforcement (x86). Windows probes large frames itself (__chkstk), and MinGW offers
# no Control Flow Guard (GCC 12 has no -mguard=cf; its ld, no CET marking).
if(NOT WIN32)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "N88CUT_HAS${flag}" has)
    check_cxx_compiler_flag(${flag} ${has})
    if(${has})
      add_compile_options(${flag})
    endif()
  endforeach()
endif()

# Checked buffer sizes in the C library's calls; level 3 sees sizes known only at run time and
# needs __builtin_dynamic_object_size (GCC 12, clang 9), else level 2. Both need optimisation.
check_cxx_source_compiles("int main() { char b[4]; return static_cast<int>(__builtin_dynamic_object_size(b, 0)); }"
                          N88CUT_HAS_DYNAMIC_OBJECT_SIZE)
if(N88CUT_HAS_DYNAMIC_OBJECT_SIZE)
  set(N88CUT_FORTIFY 3)
else()
  set(N88CUT_FORTIFY 2)
endif()
add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${N88CUT_FORTIFY}>")

if(WIN32)
  # MinGW: the checks above live in libssp. ASLR with high entropy and NX are its linker's defaults.
  add_link_options(-fstack-protector-strong)
elseif(NOT APPLE)
  # ELF: relocations read-only before main, and every symbol bound at start.
  add_link_options(-Wl,-z,relro,-z,now)
endif()

# Position-independent executables, so the system can place them anywhere; a static build (the
# cross builds run under qemu) stays as the linker makes it.
if(NOT CMAKE_EXE_LINKER_FLAGS_INIT MATCHES "-static")
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
