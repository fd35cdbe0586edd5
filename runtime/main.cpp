// Process entry of kez-vantor.
#include "start.h"

int main(int argc, char** argv) { return rt_main(argc, argv); }
