// Block devices as the memory report counts them: the pages cached for all block devices.
// No block device is registered in this build, so none holds cached pages.
#include <vorel/vmstat.h>

namespace vorel {

long nr_blockdev_pages() { return 0; }

} // namespace vorel
