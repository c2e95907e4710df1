# The fuzz targets: each NAME is fuzz/NAME.cpp, defining
# LLVMFuzzerTestOneInput, with its seed corpus in fuzz/corpus/NAME/.
# fuzz/CMakeLists.txt builds each as the fuzzer fuzz_NAME (clang,
# -DCORVANE_BUILD_FUZZ=ON); tests/fuzz replays each corpus through the same
# entry in every build, without libFuzzer. Add a target here and both follow.
set(CORVANE_FUZZ_TARGETS
  parse_config      # parseConfig on arbitrary bytes
  config_roundtrip  # a tree from the input, encoded, parsed back, compared
  module_reader     # a module's reader on arbitrary bytes from the router
)
# Targets that test a program's own code link that program's library (which
# brings the library's objects with it) in place of corvane_obj, and are
# left out of builds without it.
if(TARGET rareroz_core)
  list(APPEND CORVANE_FUZZ_TARGETS router_intake)  # rareroz on one stream
endif()
if(TARGET corvane_tool)
  list(APPEND CORVANE_FUZZ_TARGETS config_decode)  # corvane config decode
endif()
set(CORVANE_FUZZ_LIBS_router_intake rareroz_core)
set(CORVANE_FUZZ_LIBS_config_decode corvane_tool)
