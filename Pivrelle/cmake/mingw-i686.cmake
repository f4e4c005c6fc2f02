# Cross-builds 32-bit Windows binaries with Debian's mingw-w64 (i686). Prefers the -posix
# compilers and falls back to -win32.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PIVRELLE_MINGW_PREFIX i686-w64-mingw32)

foreach(flavour posix win32)
  find_program(PIVRELLE_MINGW_CXX ${PIVRELLE_MINGW_PREFIX}-g++-${flavour})
  if(PIVRELLE_MINGW_CXX)
    find_program(PIVRELLE_MINGW_CC ${PIVRELLE_MINGW_PREFIX}-gcc-${flavour})
    break()
  endif()
endforeach()
if(NOT PIVRELLE_MINGW_CXX)
  message(FATAL_ERROR "No ${PIVRELLE_MINGW_PREFIX} C++ compiler (install g++-mingw-w64-i686-posix)")
endif()
set(CMAKE_CXX_COMPILER ${PIVRELLE_MINGW_CXX})
set(CMAKE_C_COMPILER ${PIVRELLE_MINGW_CC})
set(CMAKE_RC_COMPILER ${PIVRELLE_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PIVRELLE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
