# Settings for the 64-bit Windows build (mingw-w64; see toolchain-mingw64.cmake).

# The GCC, C++ and winpthread runtimes go into every binary, so quorvane.dll and
# the test programs depend on system DLLs only (KERNEL32 and the C runtime).
add_link_options(-static -static-libgcc -static-libstdc++)

# Programs and the DLL side by side: Windows finds a DLL next to the program
# that loads it, so the tests run from the build tree without PATH changes.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

# The version resource of quorvane.dll.
enable_language(RC)

# Windows keeps the stack 16-byte aligned and GCC does not realign it for
# 32-byte AVX values, so an aligned ymm move to a stack slot could fault. The
# assembler writes every aligned vector move as its unaligned form (same speed
# on aligned data, no fault otherwise).
add_compile_options(-Wa,-muse-unaligned-vector-move)
