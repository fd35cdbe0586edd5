/*
 * Passes the command line unchanged to upd_main, whose result becomes the exit status.
 */
#include "updater.h"

int main(int argc, char** argv) { return upd_main(argc, argv); }
