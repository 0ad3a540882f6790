# Host toolchain for the hosted kernel build: g++ in 32-bit mode, so that long and pointers
# are 32 bits wide as on the console.  Position-dependent code, so that the hosted layer can
# place the kernel's windows at the console's addresses.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -fno-pie")
set(CMAKE_CXX_FLAGS_INIT "-m32 -fno-pie")
set(CMAKE_ASM_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -no-pie")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
