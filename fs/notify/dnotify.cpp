// Directory notification: the watches a closing owner set on a directory go with its last
// descriptor.  This kernel has no call that sets a directory watch, so a flush has none to
// remove.
#include <vorel/file.h>

namespace vorel {

void dnotify_flush(struct file *, fl_owner_t) {}

} // namespace vorel
