// The records of epoll (fs/eventpoll.cpp): instances, items, wait links and the heads of plain
// files' lists of items.
#pragma once

#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/rbtree.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/wait.h>
#include <uapi/vorel/eventpoll.h>

namespace vorel {

struct file;
struct uid_cache;

struct epoll_item;

// The head of a plain file's list of items, and its link on the check list (null: not on it).
struct epoll_file_head {
    hlist_head epitems;
    epoll_file_head *next;
};

struct epoll_instance {
    mutex mtx;
    wait_queue_head wq;        // tasks in epoll_wait
    wait_queue_head poll_wait; // pollers of the instance file
    list_head rdllist;
    rwlock_t lock; // the ready list and the overflow chain; taken with interrupts off
    rbtree_root_cached rbr;
    epoll_item *ovflist; // ep_unactive while no scan runs
    void *ws;            // wake-lock source: this system has no suspend, so always null
    uid_cache *user;     // referenced; counts the user's watches
    struct file *file;
    u64 gen;
    hlist_head refs; // items of other instances that watch this one
    u8 loop_check_depth;
    refcount_t refcount; // the file's, plus one per item
    rcu_head rcu;
    unsigned int napi_id;
    u32 busy_poll_usecs;
    u16 busy_poll_budget;
    bool prefer_busy_poll;
};

struct epoll_wait_link;

struct epoll_item {
    union {
        rbtree_node rbn;
        rcu_head rcu; // once out of the tree, for the free after a grace period
    };
    list_head rdllink; // self-linked when on no list
    epoll_item *next;  // overflow chain; ep_unactive when not chained
    struct file *file; // the key with fd; not referenced
    int fd;
    epoll_wait_link *pwqlist;
    epoll_instance *ep;
    hlist_node fllink; // on the watched file's list
    void *ws;          // wake-lock source: always null
    epoll_event_record event;
};

struct epoll_wait_link {
    epoll_wait_link *next;
    epoll_item *base;
    wait_queue_entry wait;
    wait_queue_head *whead; // cleared when the queue announces it is about to be freed
};

} // namespace vorel
