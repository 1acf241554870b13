# Cross-compiling for 32-bit Windows with Debian's MinGW-w64, linked
# statically. Libraries come from the MinGW sysroot and from the prefixes
# given in CMAKE_FIND_ROOT_PATH (scripts/build-windows passes the OpenSSL and
# libssh2 it builds), never from the build machine's own folders.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(mingw_triplet i686-w64-mingw32)
# The POSIX thread model: with the win32 one, GCC 12's std::thread and
# std::mutex do not exist. winpthreads is linked statically like the rest.
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static archives, not DLL import libraries (zlib's sits beside libz.a): the
# executable must need no DLL but Windows' own.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
