#include "run/run.h"

int main(int argc, char** argv) { return vaveza_main(argc, argv); }
