# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which has std::thread), the C and C++ runtimes linked statically so
# the programs need no DLL beside them. Programs built here run under Wine:
# its wine64 loader serves as the emulator that ctest runs them through.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian's wine64 package keeps its loader out of PATH, in its own library
# folder: ask the package where it is. The tests start it through wine-run,
# which starts a program once more when the loader ended before it began.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  execute_process(COMMAND dpkg -L wine64 OUTPUT_VARIABLE wine_files ERROR_QUIET)
  string(REGEX MATCH "[^\n]*/wine64(\n|$)" wine_loader "${wine_files}")
  string(STRIP "${wine_loader}" wine_loader)
  if(NOT (wine_loader AND EXISTS "${wine_loader}"))
    find_program(wine_loader NAMES wine64 wine)
  endif()
  if(wine_loader)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run;${wine_loader}")
  endif()
endif()
