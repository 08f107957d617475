# Build helpers shared by every module.

# Flags of all numerical code: optimised, no contraction of a*b+c into fused
# multiply-adds (results must be reproducible bit for bit), never fast-math.
add_library(tav_flags INTERFACE)
target_compile_options(tav_flags INTERFACE
  -ffp-contract=off -fno-fast-math -Wall -Wextra
  $<$<AND:$<CONFIG:Release>,$<NOT:$<BOOL:${TAV_FUZZ}>>>:-O$<IF:$<BOOL:$<TARGET_PROPERTY:TAV_OPT_LEVEL>>,$<TARGET_PROPERTY:TAV_OPT_LEVEL>,3>>)
# A target may set TAV_OPT_LEVEL to take another level in the optimised build:
# the test programs' own files take -O1 (tests/CMakeLists.txt), the library
# they test stays at -O3.
# The fuzz build takes its optimisation level from CMAKE_CXX_FLAGS_RELEASE
# (./dev: -O1, as libFuzzer advises: instrumented -O3 code costs much more to
# compile and fuzzes little faster).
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

# tav_batch(TARGET SIZE): compiles the target's sources SIZE to a translation
# unit (a unity build; SIZE 1 or less: each alone), except the files named in
# cmake/unity_alone.txt, which share a name with internal linkage with another
# file of their target (cmake/check_unity.py keeps that list complete).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/unity_alone.txt _tav_unity_alone REGEX "^[^#]")
list(TRANSFORM _tav_unity_alone PREPEND ${PROJECT_SOURCE_DIR}/)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/unity_alone.txt)
function(tav_batch target size)
  if(NOT size GREATER 1)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  # GCC warns of a type that derives from one in an unnamed namespace unless
  # it is defined in the main file, as a batched file no longer is: the
  # warning guards headers, which these files are not.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  get_target_property(srcs ${target} SOURCES)
  foreach(src ${srcs})
    if(src IN_LIST _tav_unity_alone)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# The library's sources are compiled TAV_SOURCE_BATCH to a translation unit
# (1: each alone, the default). ./dev batches them in the sanitizer and fuzz
# builds only, which test the library but ship nothing: the optimised build
# that makes the package compiles every source alone.
set(TAV_SOURCE_BATCH 1 CACHE STRING "Library sources compiled to one translation unit (1: each alone)")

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
    tav_batch(tav_${name} ${TAV_SOURCE_BATCH})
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
