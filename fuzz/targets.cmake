# The fuzz targets: each NAME is fuzz/NAME.cpp, defining
# LLVMFuzzerTestOneInput, with its seed corpus in fuzz/corpus/NAME/.
# fuzz/CMakeLists.txt builds each as the fuzzer fuzz_NAME (clang,
# -DCORVANE_BUILD_FUZZ=ON); tests/fuzz replays each corpus through the same
# entry in every build, without libFuzzer. Add a target here and both follow.
set(CORVANE_FUZZ_TARGETS
  parse_config      # parseConfig on arbitrary bytes
  config_roundtrip  # a tree from the input, encoded, parsed back, compared
)
