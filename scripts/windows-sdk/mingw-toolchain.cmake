# Cross toolchain of Corvane's Windows SDK: Debian's mingw-w64 with posix
# threads. The SDK keeps this file in its root; Qt's qt.toolchain.cmake loads
# it, so a consumer finds the SDK's libraries (CMake packages, find_library,
# pkg-config) and never the Linux ones.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CORVANE_WINDOWS_SDK "${CMAKE_CURRENT_LIST_DIR}")
set(CMAKE_FIND_ROOT_PATH "${CORVANE_WINDOWS_SDK}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the SDK's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "${CORVANE_WINDOWS_SDK}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
