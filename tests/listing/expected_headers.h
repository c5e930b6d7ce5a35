// The listing's column headers, as the tests expect them byte for byte.
#pragma once

inline const char SHORT_HEADER[] =
    "Filename       Original Compressed Ratio DateTime modified CRC-32   Attr TPMG\n"
    "------------ ---------- ---------- ----- ----------------- -------- ---- ----\n";
inline const char VERBOSE_HEADER[] =
    "Pathname/Comment\n"
    "Rev/Host OS    Original Compressed Ratio DateTime modified CRC-32   Attr TPMG\n"
    "------------ ---------- ---------- ----- ----------------- -------- ---- ----\n";
