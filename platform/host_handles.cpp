// The extended open's rules, the same on every host.
#include "platform/host.h"

int host_plan_open(const char* name, bool exists, bool plain_file, bool read_only, int access, uint16_t action,
                   OpenPlan& plan) {
    if (access > 2) return DOS_INVALID_ACCESS;
    plan = OpenPlan();
    plan.write = access != 0;
    if (!exists) {
        if (!(action & DOS_ABSENT_CREATED)) return DOS_FILE_NOT_FOUND;
        if (host_name_refused(name)) return DOS_ACCESS_DENIED;
        plan.create = true;
        plan.action_taken = DOS_CREATED;
        return 0;
    }
    if (!plain_file) return DOS_ACCESS_DENIED;
    uint16_t when_present = action & DOS_WHEN_PRESENT;
    if (when_present == DOS_PRESENT_FAILS) return DOS_FILE_EXISTS;
    plan.truncate = when_present == DOS_PRESENT_REPLACED;
    // Emptying a file writes it, whatever access was asked for.
    if (plan.truncate) plan.write = true;
    if (plan.write && read_only) return DOS_ACCESS_DENIED;
    plan.action_taken = plan.truncate ? DOS_REPLACED : DOS_OPENED;
    return 0;
}
