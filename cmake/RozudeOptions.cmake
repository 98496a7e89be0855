# Compiler settings shared by every target of the project, and the one helper that defines a
# subsystem library.
# Bit-exact results depend on -ffp-contract=off (no fused multiply-add) and on never using fast-math;
# the optimisation level is the build type's.

function(rozude_target_options target)
  target_compile_options(${target} PRIVATE
    -ffp-contract=off -fno-fast-math
    -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Wpedantic -Wconversion
    -Wno-missing-field-initializers
    # The note that vector arguments pass differently with AVX concerns no interface here: lane
    # groups travel only between inline functions of one translation unit (rozude/math/lanes.hpp;
    # builds without optimisation, which leave such functions out of line, have no AVX versions).
    -Wno-psabi)
  target_compile_definitions(${target} PRIVATE EIGEN_DONT_PARALLELIZE)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang's -Wconversion includes -Wsign-conversion, which GCC's C++ -Wconversion leaves out:
    # both compilers check the same part of it, the one the code honours.
    target_compile_options(${target} PRIVATE -Wno-sign-conversion)
  endif()
  if(NOT ROZUDE_X86_PATHS)
    # The portable build: no instruction-set-specific function versions, only the generic path.
    target_compile_definitions(${target} PRIVATE ROZUDE_NO_X86_PATHS)
  endif()
  if(NOT ROZUDE_MULTIVERSION)
    # The x86 paths with one version of each kernel, the baseline (the ThreadSanitizer build).
    target_compile_definitions(${target} PRIVATE ROZUDE_NO_MULTIVERSION)
  endif()
  if(ROZUDE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(ROZUDE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(ROZUDE_FUZZ)
    # The fuzz build (CMakeLists.txt): coverage for libFuzzer and the sanitizers in every object;
    # the fuzz targets link libFuzzer's runtime themselves.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                                             -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(ROZUDE_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# rozude_library(<target> <folder> [ROOT <dir>] [LINKS <target>...])
#
# A subsystem library: plain C++ on plain data, no Python headers anywhere. Its sources are every
# .cpp under <root>/rozude/<folder> of the calling directory, and its headers are included through
# the path that names it ("rozude/<folder>/...") from the include root <root> (default: src). Each
# library is recorded in the global property ROZUDE_LIBRARIES, which the module and the native
# tests link, so that a new library is added in one place: the folder list of the top-level
# CMakeLists.txt.
function(rozude_library target folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "ROOT" "LINKS")
  if(NOT arg_ROOT)
    set(arg_ROOT src)
  endif()
  set(root ${CMAKE_CURRENT_SOURCE_DIR}/${arg_ROOT})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${root}/rozude/${folder}/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "rozude_library(${target}): no sources under ${root}/rozude/${folder}")
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC ${arg_LINKS})
  rozude_target_options(${target})
  set_property(GLOBAL APPEND PROPERTY ROZUDE_LIBRARIES ${target})
endfunction()

# rozude_library_math_from_libc(<target> <function>...)
#
# The named maths functions of <target> always run in the C library. Where a call's argument is a
# compile-time constant on some path (a clamp's bound, a literal angle, a value that inlining or
# unrolling makes constant), the compiler may evaluate it while compiling, correctly rounded, and
# the C library may differ in the last bit: tanh at the design surrogate's bound did, and so did
# the ziggurat's tables. Results promised bit for bit are the C library's values, so every
# library whose pinned maths calls can see a constant lists those functions here. Only those:
# square roots, floor, fabs and the like, exact either way, still compile to instructions.
function(rozude_library_math_from_libc target)
  list(TRANSFORM ARGN PREPEND "-fno-builtin-" OUTPUT_VARIABLE flags)
  target_compile_options(${target} PRIVATE ${flags})
endfunction()

# rozude_counted_module(<target> <exported symbol pattern>)
#
# A shared object whose every block is counted in the memory account (rozude/base/memory.hpp),
# as the extension module is: it exports the named symbols alone, so that its replaced operator
# new and delete, its wrapped allocation functions and what is linked into it bind inside it and
# stay out of the way of the rest of the process (an allocator that a sanitizer preloads, other
# extensions); and it carries its own copy of the C++ standard library, so that the library's
# compiled code allocates and frees through the same counted functions (a stream's buffer grown
# there, a facet or an exception's text deleted there). The ThreadSanitizer build keeps the shared
# library, whose synchronisation the sanitizer knows; that build checks threads, not memory.
function(rozude_counted_module target exported)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}_exports.map)
  file(WRITE ${map} "{ global: ${exported}; local: *; };\n")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  if(NOT ROZUDE_TSAN)
    target_link_options(${target} PRIVATE -static-libstdc++)
  endif()
endfunction()
