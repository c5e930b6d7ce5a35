/*
 * Decides the closing-key wait from its arguments alone.
 */
#include "platform/host_text.h"

// A count of 0, passed without console output, gives false.
bool console_wait_wanted(unsigned console_processes, bool output_is_console, bool wrote_to_console, bool broken) {
    return console_processes == 1 && output_is_console && wrote_to_console && !broken;
}
