// Notifier chains: priority-ordered lists of callbacks that a producer calls with an event
// number and a data pointer.  Four kinds share the list rules and the calling loop and differ
// in their protection: atomic (spin lock for changes, lock-free calls; callbacks must not
// sleep), blocking (a reader-writer semaphore), raw (the caller excludes) and sleepable
// (SRCU: a mutex for changes, calls under the head's own read lock).
#pragma once

#include <vorel/mutex.h>
#include <vorel/rwsem.h>
#include <vorel/spinlock.h>
#include <vorel/srcu.h>
#include <vorel/types.h>

namespace vorel {

struct notifier_block;
using notifier_fn_t = int (*)(notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
    notifier_fn_t callback;
    notifier_block *next; // written by the chain operations only
    int priority;         // higher is called first
};

struct atomic_notifier_head {
    spinlock_t lock;
    notifier_block *head;
};
struct blocking_notifier_head {
    ::vorel::rwsem rwsem;
    notifier_block *head;
};
struct raw_notifier_head {
    notifier_block *head;
};
struct srcu_notifier_head {
    ::vorel::mutex mutex;
    srcu_struct srcu;
    notifier_block *head;
};

#define ATOMIC_NOTIFIER_HEAD(name) ::vorel::atomic_notifier_head name = {}
#define BLOCKING_NOTIFIER_HEAD(name) ::vorel::blocking_notifier_head name = {}
#define RAW_NOTIFIER_HEAD(name) ::vorel::raw_notifier_head name = {}
// A static SRCU head with its domain's storage beside it.
#define SRCU_NOTIFIER_HEAD_STATIC(name)                                                            \
    static constinit ::vorel::srcu_data name##_srcu_data = {};                                      \
    static constinit ::vorel::srcu_usage name##_srcu_usage = {                                     \
        .srcu_gp_seq_needed = ::vorel::SRCU_GP_SEQ_INITIAL_VAL_WITH_STATE, .sda_is_static = true};  \
    static constinit ::vorel::srcu_notifier_head name = {                                          \
        {}, {&name##_srcu_data.srcu_ctrs[0], &name##_srcu_data, 0, &name##_srcu_usage}, nullptr}

// Callback results.
constexpr int notifier_done = 0x0000;     // not interested
constexpr int notifier_ok = 0x0001;       // handled
constexpr int notifier_stop_bit = 0x8000; // call no further callbacks
constexpr int notifier_stop = notifier_ok | notifier_stop_bit;
constexpr int notifier_bad = notifier_stop_bit | 0x0002; // veto

// An error number carried through a result word, and back.
constexpr int notifier_from_errno(int err) { return err ? notifier_stop_bit | (notifier_ok - err) : notifier_ok; }
constexpr int notifier_to_errno(int ret)
{
    ret &= ~notifier_stop_bit;
    return ret > notifier_ok ? notifier_ok - ret : 0;
}

// List primitives.
int notifier_chain_register(notifier_block **nl, notifier_block *n, bool unique_priority);
int notifier_chain_unregister(notifier_block **nl, notifier_block *n);
int notifier_call_chain(notifier_block **nl, unsigned long val, void *v, int nr_to_call, int *nr_calls);
int notifier_call_chain_robust(notifier_block **nl, unsigned long val_up, unsigned long val_down, void *v);

int atomic_notifier_chain_register(atomic_notifier_head *nh, notifier_block *nb);
int atomic_notifier_chain_register_unique_prio(atomic_notifier_head *nh, notifier_block *nb);
int atomic_notifier_chain_unregister(atomic_notifier_head *nh, notifier_block *nb);
int atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v);
bool atomic_notifier_call_chain_is_empty(atomic_notifier_head *nh);

int blocking_notifier_chain_register(blocking_notifier_head *nh, notifier_block *nb);
int blocking_notifier_chain_register_unique_prio(blocking_notifier_head *nh, notifier_block *nb);
int blocking_notifier_chain_unregister(blocking_notifier_head *nh, notifier_block *nb);
int blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v);
int blocking_notifier_call_chain_robust(blocking_notifier_head *nh, unsigned long val_up,
                                        unsigned long val_down, void *v);

int raw_notifier_chain_register(raw_notifier_head *nh, notifier_block *nb);
int raw_notifier_chain_unregister(raw_notifier_head *nh, notifier_block *nb);
int raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v);
int raw_notifier_call_chain_robust(raw_notifier_head *nh, unsigned long val_up, unsigned long val_down, void *v);

void srcu_init_notifier_head(srcu_notifier_head *nh);
int srcu_notifier_chain_register(srcu_notifier_head *nh, notifier_block *nb);
int srcu_notifier_chain_unregister(srcu_notifier_head *nh, notifier_block *nb);
int srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v);

// The die chain, called by the trap handlers before a fatal or debug exception is acted on.
struct pt_regs;
struct die_record {
    pt_regs *regs;
    const char *str;
    long err;
    int trapnr;
    int signr;
};

int register_die_notifier(notifier_block *nb);
int unregister_die_notifier(notifier_block *nb);
int notify_die(unsigned long val, const char *str, pt_regs *regs, long err, int trap, int sig);

// The panic chain (atomic): called with the panic message as data.
extern atomic_notifier_head panic_notifier_list;

} // namespace vorel
