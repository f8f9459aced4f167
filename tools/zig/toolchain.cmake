# Toolchain for wheels that install on older Linux: the modules built by the C++ compiler of the
# ziglang package (clang with its own libc++), against glibc 2.17, so that they need no library
# but the C runtime's and no symbol newer than glibc 2.17 provides. The rest of the build (the
# warnings, the exactness flags, hidden visibility) is the project's CMakeLists.txt as for g++.
#
#   pip install -r tools/zig/requirements.txt
#   python -m build --wheel -Ccmake.define.CMAKE_TOOLCHAIN_FILE=$PWD/tools/zig/toolchain.cmake
#
# The compiler is found as tools/zig/zig says ($QUAYMARK_ZIG, `zig`, or `python-zig` on the
# PATH); zig keeps what it builds of libc++ in ZIG_GLOBAL_CACHE_DIR (default ~/.cache/zig).

set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/c++")
set(CMAKE_AR "${CMAKE_CURRENT_LIST_DIR}/ar" CACHE FILEPATH "Archiver of the portable build")
set(CMAKE_RANLIB "${CMAKE_CURRENT_LIST_DIR}/ranlib" CACHE FILEPATH "Indexer of the portable build")

# zig takes its own build mode from the driver's -O: without one it builds for debugging, with
# -O0 and its undefined-behaviour sanitizer compiled in, whatever is passed to clang below it.
# With -O3 it hands clang -O2 and keeps frame pointers and debug information (its libc++'s too,
# 2 MB a module). A release build gets zig's release mode, clang's own -O3, and an inlining
# budget closer to g++'s -O3: at clang's own, the per-view helpers of the fusion module stay
# calls and fuse_candidates runs a third slower than the g++ build. A release module is
# stripped; a debug build keeps it all.
set(CMAKE_CXX_FLAGS_RELEASE_INIT
    "-O3 -DNDEBUG -g0 -fomit-frame-pointer -Xclang -O3 -mllvm -inline-threshold=1000")
set(CMAKE_MODULE_LINKER_FLAGS_RELEASE_INIT "-s")
