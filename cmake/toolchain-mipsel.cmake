# Cross build for the router: little-endian 32-bit MIPS, Debian's g++-mipsel-linux-gnu.
# The target's libraries come from sysroot/ (filled by scripts/cross_sysroot.sh); the C library
# headers and start files are the cross compiler's own (/usr/mipsel-linux-gnu).
# Test programs run under qemu-mipsel with the sysroot as its library root.
#
#   cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mipsel.cmake
#   (-DTARSA_SYSROOT=<dir> picks another sysroot)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(NOT TARSA_SYSROOT)
  get_filename_component(TARSA_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../sysroot" ABSOLUTE)
endif()
# try_compile projects re-read this file; hand the sysroot on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARSA_SYSROOT)
if(NOT EXISTS "${TARSA_SYSROOT}/lib/ld.so.1")
  message(FATAL_ERROR "No target sysroot at ${TARSA_SYSROOT}: run scripts/cross_sysroot.sh first")
endif()

set(_tarsa_libdirs "${TARSA_SYSROOT}/usr/lib/mipsel-linux-gnu" "${TARSA_SYSROOT}/lib/mipsel-linux-gnu")

set(CMAKE_FIND_ROOT_PATH "${TARSA_SYSROOT}" /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the target's .pc files, and prefix their paths with the sysroot.
set(ENV{PKG_CONFIG_LIBDIR} "${TARSA_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${TARSA_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TARSA_SYSROOT}")
unset(ENV{PKG_CONFIG_PATH})

# The library headers (openssl, cjson, librtmp, gtest) sit under the sysroot's /usr/include,
# which pkg-config leaves out as a "system" folder.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${TARSA_SYSROOT}/usr/include/mipsel-linux-gnu" "${TARSA_SYSROOT}/usr/include")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${CMAKE_C_STANDARD_INCLUDE_DIRECTORIES})

# Built for size: the router's flash is small. Unused functions and data are dropped at link time.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(_tarsa_link "-Wl,--gc-sections -Wl,--as-needed")
foreach(dir IN LISTS _tarsa_libdirs)
  # The libraries' own dependencies (gnutls, nettle, ...) are resolved from the sysroot.
  string(APPEND _tarsa_link " -Wl,-rpath-link,${dir}")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_tarsa_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_tarsa_link}")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L "${TARSA_SYSROOT}")
