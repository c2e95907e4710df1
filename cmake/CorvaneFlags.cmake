# The compiler flags of the tree, set here and nowhere else.
#
# Every target (the shipped code, the tests, the benchmarks, the fuzz
# targets): warnings are errors, and so is an implicit conversion that may
# change a value. Mixing signed and unsigned of the same width is left to
# -Wall's comparisons.
add_compile_options(-Wall -Wextra -Werror -Wconversion -Wno-sign-conversion)

# CORVANE_SANITIZE: the sanitizers of every target.
if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=${CORVANE_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${CORVANE_SANITIZE})
  # clang's check of the function type of indirect calls, part of its
  # "undefined" for C++, calls into its C++ runtime, which the C programs
  # that link the library (examples, packaging checks) do not bring.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CORVANE_SANITIZE MATCHES "undefined")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize=function>)
  endif()
endif()

# corvane_shipped_code(TARGET [FLASH]): the code that goes on the device (the
# library, rareroz, the corvane tool and common/). It needs only the C
# library: no exceptions, no RTTI and no guarded statics, so that nothing of
# the C++ runtime is referenced and a program linked as C links. Pedantic and
# with no shadowed names.
#
# FLASH: built to fit a device's flash. Each function and object in its own
# section, so that the link leaves out what nothing reaches; and no unwind
# tables outside Debug builds: no exception ever passes through this code,
# and the tables would be a sixth of a stripped file. A thread cancelled
# inside a library call still ends properly: the C library's cancellation
# runs the cleanup handlers of C code, which need no tables. Debuggers and
# profilers unwind with the debug information (.debug_frame), which -g keeps.
function(corvane_shipped_code target)
  cmake_parse_arguments(ARG "FLASH" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
    -Wpedantic -Wshadow)
  if(ARG_FLASH)
    target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections
      $<$<NOT:$<CONFIG:Debug>>:-fno-asynchronous-unwind-tables -fno-unwind-tables>)
  endif()
endfunction()
