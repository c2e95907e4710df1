// corvane: the bus tool. Everything lives in commands.cpp and its helpers.
#include "commands.h"

int main(int argc, char **argv) {
  return RunCorvane(argc, argv);
}
