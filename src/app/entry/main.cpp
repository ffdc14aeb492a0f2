// The entry of the desktop application: assembles the shell with its
// facilities and the program's handlers, in the order they must be installed,
// builds the static configuration on its own thread and runs the event loop.
#include "app/entry/run.h"

int main(int argc, char** argv) { return tarvilo::run_program(argc, argv); }
