# Provides the target corvane::blake3: the system library where the
# distribution packages one, else the reference C sources that Debian ships
# inside its Rust crate package, built here with each SIMD file's own flags.
if(TARGET corvane::blake3)
  return()
endif()

find_package(blake3 CONFIG QUIET)
if(TARGET BLAKE3::blake3)
  add_library(corvane::blake3 ALIAS BLAKE3::blake3)
  message(STATUS "BLAKE3: system library")
  return()
endif()

set(CORVANE_BLAKE3_SOURCE_DIR "" CACHE PATH "Folder holding the BLAKE3 reference C sources")
if(NOT CORVANE_BLAKE3_SOURCE_DIR)
  file(GLOB _blake3_candidates LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
  list(SORT _blake3_candidates COMPARE NATURAL ORDER DESCENDING)
  list(GET _blake3_candidates 0 _blake3_dir)
  set(CORVANE_BLAKE3_SOURCE_DIR "${_blake3_dir}")
endif()
if(NOT EXISTS "${CORVANE_BLAKE3_SOURCE_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup.sh")
endif()
message(STATUS "BLAKE3: building from ${CORVANE_BLAKE3_SOURCE_DIR}")

set(_b3 "${CORVANE_BLAKE3_SOURCE_DIR}")
add_library(corvane_blake3 STATIC "${_b3}/blake3.c" "${_b3}/blake3_dispatch.c" "${_b3}/blake3_portable.c")
target_include_directories(corvane_blake3 SYSTEM PUBLIC "${_b3}")
set_target_properties(corvane_blake3 PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
# Third-party code: our warning flags are not applied to it.
target_compile_options(corvane_blake3 PRIVATE -w)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  target_sources(corvane_blake3 PRIVATE "${_b3}/blake3_sse2.c" "${_b3}/blake3_sse41.c" "${_b3}/blake3_avx2.c"
                                        "${_b3}/blake3_avx512.c")
  set_source_files_properties("${_b3}/blake3_sse2.c" PROPERTIES COMPILE_OPTIONS "-msse2")
  set_source_files_properties("${_b3}/blake3_sse41.c" PROPERTIES COMPILE_OPTIONS "-msse4.1")
  set_source_files_properties("${_b3}/blake3_avx2.c" PROPERTIES COMPILE_OPTIONS "-mavx2")
  set_source_files_properties("${_b3}/blake3_avx512.c" PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  target_sources(corvane_blake3 PRIVATE "${_b3}/blake3_neon.c")
  target_compile_definitions(corvane_blake3 PRIVATE BLAKE3_USE_NEON=1)
else()
  target_compile_definitions(corvane_blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(corvane::blake3 ALIAS corvane_blake3)
