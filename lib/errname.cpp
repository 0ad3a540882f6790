// The error-name tables, generated from the list that also numbers the errors.
#include <vorel/errname.h>
#include <vorel/errno.h>

namespace vorel {

#define ERRNAME_ENTRY(name) "-" #name,
// One null slot for each unassigned number keeps later names at their index.
#define ERRNAME_GAP(n) nullptr,
static constexpr const char *errnames_low[] = {VOREL_ERRNO_LOW(ERRNAME_ENTRY, ERRNAME_GAP)};
static constexpr const char *errnames_high[] = {VOREL_ERRNO_HIGH(ERRNAME_ENTRY, ERRNAME_GAP)};
#undef ERRNAME_ENTRY
#undef ERRNAME_GAP

// The low table starts at error 1, so its length equals its highest error number.
static_assert(sizeof(errnames_low) / sizeof(errnames_low[0]) == EHWPOISON);
static_assert(sizeof(errnames_high) / sizeof(errnames_high[0]) == ERECALLCONFLICT - ERESTARTSYS + 1);

const char *errname(int err)
{
    // Negating as unsigned keeps INT_MIN defined: it becomes 0x80000000, outside both ranges.
    unsigned magnitude = err < 0 ? 0u - unsigned(err) : unsigned(err);
    const char *name = nullptr;
    if (magnitude >= 1 && magnitude <= unsigned(EHWPOISON))
        name = errnames_low[magnitude - 1];
    else if (magnitude >= unsigned(ERESTARTSYS) && magnitude <= unsigned(ERECALLCONFLICT))
        name = errnames_high[magnitude - ERESTARTSYS];
    if (!name)
        return nullptr;
    // Entries start with a minus, which positive input skips: -5 gives "-EIO", 5 gives "EIO".
    return err > 0 ? name + 1 : name;
}

} // namespace vorel
