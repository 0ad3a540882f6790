// A proc instance as the root and working directory of the current task, for routines whose
// user programs read /proc: no tree is mounted in this image, so the programs' paths are those
// under /proc without the "/proc".
#pragma once

#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/mount.h>
#include <vorel/sched.h>
#include <vorel/task.h>

namespace vorel::image {

struct proc_root_world {
    fs_type *type = nullptr;
    vfsmount *mnt = nullptr;
    fs_struct *old_fs = nullptr, *mine = nullptr;
    bool begin()
    {
        type = get_fs_type("proc");
        if (!type)
            return false;
        mnt = kern_mount(type);
        if (IS_ERR(mnt))
            return false;
        old_fs = current->fs;
        mine = copy_fs_struct(old_fs ? old_fs : &init_fs);
        if (!mine)
            return false;
        path top = {mnt, mnt->mnt_root};
        set_fs_root(mine, &top);
        set_fs_pwd(mine, &top);
        task_lock(current);
        current->fs = mine;
        task_unlock(current);
        return true;
    }
    void end()
    {
        task_lock(current);
        current->fs = old_fs;
        task_unlock(current);
        free_fs_struct(mine);
        kern_unmount(mnt);
        put_filesystem(type);
    }
};

} // namespace vorel::image
