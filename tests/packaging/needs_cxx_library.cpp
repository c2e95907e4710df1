// A program that needs the C++ standard library at run time, for the
// dependency check to refuse.
#include <string>

int main(int argc, char **argv) {
  std::string name(argv[0]);
  name += std::to_string(argc);
  return name.empty() ? 1 : 0;
}
