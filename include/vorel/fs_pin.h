// Pins (fs/fs_pin.cpp): records that tie a component's lifetime to a mount and its super block.
// Killing a pin calls its kill function once; a second killer waits until the pin is removed.
#pragma once

#include <vorel/list.h>
#include <vorel/wait.h>

namespace vorel {

struct vfsmount;

struct fs_pin {
    wait_queue_head wait;
    int done;            // 0 alive, -1 being killed, 1 removed
    hlist_node s_list;   // in the super block's pins
    hlist_node m_list;   // in the mount's pins
    void (*kill)(fs_pin *);
};

inline void init_fs_pin(fs_pin *p, void (*kill)(fs_pin *))
{
    init_waitqueue_head(&p->wait);
    INIT_HLIST_NODE(&p->s_list);
    INIT_HLIST_NODE(&p->m_list);
    p->done = 0;
    p->kill = kill;
}

void pin_insert(fs_pin *pin, vfsmount *m);
void pin_remove(fs_pin *pin);
// Called in an RCU read section, which it leaves.
void pin_kill(fs_pin *pin);
void group_pin_kill(hlist_head *p);

} // namespace vorel
