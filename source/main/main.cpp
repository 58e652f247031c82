/*
 * Entry point: passes the command-line arguments straight to quorvelMain, which runs the program.
 */
#include "startup.h"

int main(int argc, char** argv) { return quorvelMain(argc, argv); }
