// The proc file system's inode-number allocator: ids 0..0x0fffffff of one allocator, each the
// inode number 0xf0000000 + id.
#include <vorel/gfp.h>
#include <vorel/idr.h>
#include <vorel/proc_fs.h>

namespace vorel {

static DEFINE_IDA(proc_inum_ida);

int proc_alloc_inum(u32 *inum)
{
    int i = ida_alloc_range(&proc_inum_ida, 0, 0x0fffffff, GFP_KERNEL);
    if (i < 0)
        return i;
    *inum = PROC_DYNAMIC_FIRST + u32(i);
    return 0;
}

void proc_free_inum(u32 inum) { ida_free(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }

} // namespace vorel
