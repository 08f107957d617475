# Build helpers shared by every module.

# Flags of all numerical code: optimised, no contraction of a*b+c into fused
# multiply-adds (results must be reproducible bit for bit), never fast-math.
add_library(tav_flags INTERFACE)
target_compile_options(tav_flags INTERFACE
  -ffp-contract=off -fno-fast-math -Wall -Wextra
  $<$<CONFIG:Release>:-O3>)
# The one version source: project(VERSION) in CMakeLists.txt. The core
# (meta.json, the own backend's capabilities), the Python module's
# core_version and the package's metadata all take it from there.
target_compile_definitions(tav_flags INTERFACE TAV_VERSION="${PROJECT_VERSION}")
# TAV_WERROR (CI): warnings of the project's own sources are errors.
# GCC 12 reports string concatenations inside libstdc++ as overlapping
# copies at -O3 (a false positive): that one stays a warning.
if(TAV_WERROR)
  target_compile_options(tav_flags INTERFACE -Werror $<$<CXX_COMPILER_ID:GNU>:-Wno-error=restrict>)
endif()
if(TAV_SANITIZE OR TAV_FUZZ)
  target_compile_options(tav_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(tav_flags INTERFACE -fsanitize=address,undefined)
endif()
# Room taken without filling it (checked/room.hpp) is filled with a poison
# byte in the debug and sanitizer builds, so that a byte no path wrote fails
# the tests that read the text back.
if(TAV_SANITIZE OR TAV_FUZZ)
  target_compile_definitions(tav_flags INTERFACE TAV_POISON_ROOM)
else()
  target_compile_definitions(tav_flags INTERFACE $<$<CONFIG:Debug>:TAV_POISON_ROOM>)
endif()

# tav_module(NAME [DEPS module...] [LIBS target...])
# One static library `tav_NAME` from every .cpp under the calling directory
# (an interface library when the module is header-only). DEPS are other
# modules by name, LIBS other link targets.
function(tav_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(deps)
  foreach(d ${M_DEPS})
    list(APPEND deps tav_${d})
  endforeach()
  if(srcs)
    add_library(tav_${name} STATIC ${srcs})
    target_include_directories(tav_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tav_${name} PUBLIC tav_flags ${deps} ${M_LIBS})
  else()
    add_library(tav_${name} INTERFACE)
    target_include_directories(tav_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tav_${name} INTERFACE tav_flags ${deps} ${M_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TAV_MODULES tav_${name})
endfunction()

# SuiteSparse 5 ships no CMake package: import its libraries by hand.
function(tav_find_suitesparse)
  find_path(SUITESPARSE_INCLUDE_DIR umfpack.h PATH_SUFFIXES suitesparse REQUIRED)
  foreach(lib umfpack cholmod amd colamd camd ccolamd suitesparseconfig metis)
    find_library(SUITESPARSE_${lib}_LIBRARY NAMES ${lib} REQUIRED)
    if(NOT TARGET SuiteSparse::${lib})
      add_library(SuiteSparse::${lib} UNKNOWN IMPORTED GLOBAL)
      set_target_properties(SuiteSparse::${lib} PROPERTIES
        IMPORTED_LOCATION ${SUITESPARSE_${lib}_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${SUITESPARSE_INCLUDE_DIR})
    endif()
  endforeach()
endfunction()

# tav_mapped_blocks(TARGET): the executable or module TARGET is linked so
# that the library's own calls of malloc, calloc, realloc, free and the plain
# operators new and delete go to src/reclaim/blocks.cpp, which maps every
# block from 128 KiB up of its own and unmaps it when freed: a call's large
# blocks then leave the process with it, instead of the allocator's arenas
# keeping their address space. Only the calls compiled into TARGET are
# redirected: every other library's and the interpreter's keep the
# allocator, whose settings are the process's. Not under the sanitizers,
# whose allocator keeps its own records of every block.
set(_tav_wrapped malloc calloc realloc free _Znwm _Znam _ZnwmRKSt9nothrow_t _ZnamRKSt9nothrow_t _ZdlPv _ZdaPv
    _ZdlPvm _ZdaPvm)
function(tav_mapped_blocks target)
  if(TAV_SANITIZE OR TAV_FUZZ)
    return()
  endif()
  set(opts -Wl,-u,__wrap_malloc)
  foreach(sym ${_tav_wrapped})
    list(APPEND opts -Wl,--wrap=${sym})
  endforeach()
  target_link_options(${target} PRIVATE ${opts})
  target_link_libraries(${target} PRIVATE tav_reclaim)
endfunction()
