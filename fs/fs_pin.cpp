// Pins of mounts and super blocks: a component ties its lifetime to a mount by a pin, which the
// mount's cleanup or a read-only reconfiguration kills.  The kill function removes the pin;
// another killer meanwhile waits for that removal.
#include <vorel/fs.h>
#include <vorel/fs_pin.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/spinlock.h>

#include "mount.h"
#include "pnode.h"

namespace vorel {

static constinit DEFINE_SPINLOCK(pin_lock);

void pin_remove(fs_pin *pin)
{
    spin_lock(&pin_lock);
    hlist_del_init(&pin->m_list);
    hlist_del_init(&pin->s_list);
    spin_unlock(&pin_lock);
    spin_lock_irq(&pin->wait.lock);
    pin->done = 1;
    wake_up_locked(&pin->wait);
    spin_unlock_irq(&pin->wait.lock);
}

void pin_insert(fs_pin *pin, vfsmount *m)
{
    spin_lock(&pin_lock);
    hlist_add_head(&pin->s_list, &m->mnt_sb->s_pins);
    hlist_add_head(&pin->m_list, &real_mount(m)->mnt_pins);
    spin_unlock(&pin_lock);
}

void pin_kill(fs_pin *p)
{
    if (!p) {
        rcu_read_unlock();
        return;
    }
    DEFINE_WAIT(wait);
    spin_lock_irq(&p->wait.lock);
    if (likely(!p->done)) {
        p->done = -1;
        spin_unlock_irq(&p->wait.lock);
        rcu_read_unlock();
        p->kill(p);
        return;
    }
    if (p->done > 0) {
        spin_unlock_irq(&p->wait.lock);
        rcu_read_unlock();
        return;
    }
    __add_wait_queue(&p->wait, &wait);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        spin_unlock_irq(&p->wait.lock);
        rcu_read_unlock();
        schedule();
        rcu_read_lock();
        // Woken by the removal, which took the entry off the queue: the pin may be gone.
        if (likely(list_empty(&wait.entry)))
            break;
        // Still queued, so the pin still exists.
        spin_lock_irq(&p->wait.lock);
        if (p->done > 0) {
            spin_unlock_irq(&p->wait.lock);
            break;
        }
    }
    __set_current_state(TASK_RUNNING);
    rcu_read_unlock();
}

// Kills the first pin of a mount's list (or of a super block's) until it is empty; each kill
// removes its pin.
static void kill_pins(hlist_head *head, bool mount_list)
{
    for (;;) {
        rcu_read_lock();
        hlist_node *p = READ_ONCE(head->first);
        if (!p) {
            rcu_read_unlock();
            return;
        }
        pin_kill(mount_list ? container_of(p, fs_pin, m_list) : container_of(p, fs_pin, s_list));
    }
}

void mnt_pin_kill(mount *m) { kill_pins(&m->mnt_pins, true); }

void group_pin_kill(hlist_head *p) { kill_pins(p, false); }

} // namespace vorel
