// Placeholder entry until the shell lands: exercises the command layer.
#include <cstdio>

#include "app/command_table.h"
#include "app/entry/register_all.h"

int main() {
  tarvilo::Dispatcher d;
  tarvilo::register_all_commands(d.table);
  std::printf("tarvilo command layer: %zu commands\n", tarvilo::kCommandCount);
  return 0;
}
