#include "run/run.h"

// The module's identification text, 18 bytes with no terminator. The module
// never reads it; packers look for it to tell a module from other programs.
extern const char vaveza_identification[18];
[[gnu::used]] const char vaveza_identification[18] = {'v', 'e', 'r', 'a', 'd', 'o', 'v', 'A', 'V',
                                                      'e', 'z', 'A', 'v', 'A', 'V', 'e', 'z', 'A'};

int main(int argc, char** argv) { return vaveza_main(argc, argv); }
