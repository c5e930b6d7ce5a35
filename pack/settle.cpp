/*
 * Turns the name plan into a verdict: the sources to pack with lines to report, or an error.
 * Clashes are dealt with first and all are listed before refusing; renames are then checked and
 * reported one by one. kept is filled only at the very end, so it is empty whenever error is set.
 */
#include "pack/settle.h"

namespace vaveza::pack {

Settled settle_names(const std::vector<Source>& found, bool rename, NameRules rules) {
    Settled r;
    NamePlan plan = plan_names(found, rename, rules);
    if (!plan.clashes.empty()) {
        for (const NameClash& c : plan.clashes) {
            if (c.folder)
                r.said.push_back("vaveza-pack: " + c.file + " would be extracted as " + c.as + ", where " + c.other +
                                 " needs a folder of that name\n");
            else
                r.said.push_back("vaveza-pack: " + c.other + " and " + c.file + " would both be extracted as " + c.as + "\n");
        }
        r.error = std::to_string(plan.clashes.size()) + " name" + (plan.clashes.size() == 1 ? "" : "s") +
                  " would clash on extraction, where case does not count; nothing was written (--rename stores them under new names)";
        return r;
    }
    // A new name can break the storing rules too, so it is checked again. Lines for earlier
    // renames stay in said if a later one fails.
    for (const NameRename& n : plan.renames) {
        const Source& s = plan.kept[n.index];
        std::string why = stored_name_problem(s.name, rules);
        if (!why.empty()) {
            r.error = s.disk_path + ": cannot be stored as " + s.name + ": " + why;
            return r;
        }
        r.said.push_back("vaveza-pack: " + s.disk_path + " stored as " + s.name + " (" + n.taken_by + " has " + n.taken_as + ")\n");
    }
    if (plan.kept.empty()) {
        r.error = "nothing to pack: every input was left out";
        return r;
    }
    r.kept = std::move(plan.kept);
    return r;
}

}  // namespace vaveza::pack
