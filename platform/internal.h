// Shared between the stand-in's own files only.
#pragma once

// Keeps a copy of the standard output the process started with, the
// console that "CON" names later (once; later calls do nothing).
void platform_keep_console();
