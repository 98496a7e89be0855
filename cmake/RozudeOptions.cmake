# Compiler settings shared by every target of the project.
# Bit-exact results depend on -ffp-contract=off (no fused multiply-add) and on never using fast-math.

function(rozude_target_options target)
  target_compile_options(${target} PRIVATE
    -O2 -ffp-contract=off -fno-fast-math
    -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Wpedantic
    -Wno-missing-field-initializers)
  target_compile_definitions(${target} PRIVATE EIGEN_DONT_PARALLELIZE)
  if(ROZUDE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(ROZUDE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# A subsystem library: plain C++ on plain data, no Python headers anywhere.
function(rozude_library target)
  add_library(${target} STATIC ${ARGN})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  rozude_target_options(${target})
endfunction()
