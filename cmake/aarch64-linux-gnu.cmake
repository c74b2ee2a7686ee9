# Cross-builds the appliance's 64-bit ARM binaries with Debian's cross
# compiler (g++-aarch64-linux-gnu) against the arm64 multiarch -dev packages.
#   cmake -S . -B build-aarch64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch: the target's libraries live beside the host's under /, in
# /usr/lib/aarch64-linux-gnu; the compiler searches there by itself. Only
# pkg-config needs telling to read the target's .pc files and not the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs built here (tests, test discovery) run under user-mode emulation.
find_program(KEST_QEMU_AARCH64 qemu-aarch64-static)
if(KEST_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KEST_QEMU_AARCH64}")
endif()
