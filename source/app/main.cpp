/*
 * Starts the client by handing the arguments to quorvelMain.
 */
#include "app/startup.h"

int main(int argc, char** argv) { quorvelMain(argc, argv); }
