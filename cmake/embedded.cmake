# Embedded build profile: the daemon as it ships on the unit.  Small code
# (-Os), unused functions and data dropped at link time (sections + GC),
# link-time optimisation, stripped, logging through LTTng-UST.  Tests and
# benchmarks are not built.
#   cmake -S . -B build-embedded -G Ninja -C cmake/embedded.cmake \
#         [-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake]
set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "Build type")
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON CACHE BOOL "Link-time optimisation")
set(CMAKE_C_FLAGS "-ffunction-sections -fdata-sections" CACHE STRING "C flags")
set(CMAKE_CXX_FLAGS "-ffunction-sections -fdata-sections" CACHE STRING "C++ flags")
set(CMAKE_EXE_LINKER_FLAGS "-Wl,--gc-sections -Wl,-O1 -s" CACHE STRING "Linker flags")
set(CMAKE_SHARED_LINKER_FLAGS "-Wl,--gc-sections -Wl,-O1 -s" CACHE STRING "Linker flags")
set(ZUN_LOG_BACKEND lttng CACHE STRING "Log backend")
set(ZUN_BUILD_TESTS OFF CACHE BOOL "Tests")
set(ZUN_BUILD_BENCH OFF CACHE BOOL "Benchmarks")
