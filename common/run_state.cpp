// The record of the one run: defined with the services that read it, below
// every part that fills it in.
#include "common/run_state.h"

RunState run;
