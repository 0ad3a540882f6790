// File-change notification hooks.  Watches are marks placed on an object; a super block keeps
// the notification information of its marked objects, and every hook first asks whether the
// object's super block has any.  No mark is placed in this kernel, so no super block has
// notification information and no inode a mark list: the hooks find no watcher to tell and no
// mark to destroy.
#include <vorel/bug.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>

namespace vorel {

void fsnotify_inoderemove(inode *inode)
{
    // The report goes to watchers of the inode, found through the super block's information;
    // the inode's marks go with its connector.
    if (!inode->i_sb->s_fsnotify_info && !inode->i_fsnotify_marks)
        return;
    WARN_ON_ONCE(1);
}

} // namespace vorel
