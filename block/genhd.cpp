// Disks: the block layer's start-up at the subsystem level.
#include <vorel/blkdev.h>
#include <vorel/init.h>

namespace vorel {

int genhd_device_init()
{
    blk_dev_init();
    return 0;
}
subsys_initcall(genhd_device_init);

} // namespace vorel
