// Interrupt handlers and deferred work: the handler protocol and the installed-handler record,
// requesting and freeing handlers (with threaded handlers), enable and disable nesting, and the
// softirqs: ten vectors, numbered in priority order, each with one handler registered at boot
// and a pending bit that raising it sets; and the tasklets that two of them carry.
#pragma once

#include <vorel/atomic.h>
#include <vorel/types.h>

namespace vorel {

struct device;

struct task_struct;
struct cpumask;

// Handler results, ORed over a line's chain.
using irqreturn_t = int;
constexpr irqreturn_t IRQ_NONE = 0;
constexpr irqreturn_t IRQ_HANDLED = 1;
constexpr irqreturn_t IRQ_WAKE_THREAD = 2;

using irq_handler_t = irqreturn_t (*)(int irq, void *dev_id);

// Request flags (bits 0-3: a trigger type, 0 keeping the configured one).
constexpr u32 IRQF_TRIGGER_MASK = 0xf;
constexpr u32 IRQF_SHARED = 0x80;
constexpr u32 IRQF_PROBE_SHARED = 0x100;
constexpr u32 IRQF_TIMER = 0x200;
constexpr u32 IRQF_PERCPU = 0x400;
constexpr u32 IRQF_NOBALANCING = 0x800;
constexpr u32 IRQF_IRQPOLL = 0x1000;
constexpr u32 IRQF_ONESHOT = 0x2000;
constexpr u32 IRQF_NO_SUSPEND = 0x4000;
constexpr u32 IRQF_NO_THREAD = 0x10000;
constexpr u32 IRQF_COND_SUSPEND = 0x40000;
constexpr u32 IRQF_NO_AUTOEN = 0x80000;
constexpr u32 IRQF_NO_DEBUG = 0x100000;
constexpr u32 IRQF_COND_ONESHOT = 0x200000;

// irqaction.thread_flags bits.
constexpr unsigned IRQTF_RUNTHREAD = 0;
constexpr unsigned IRQTF_WARNED = 1;
constexpr unsigned IRQTF_AFFINITY = 2;
constexpr unsigned IRQTF_FORCED_THREAD = 3;
constexpr unsigned IRQTF_READY = 4;

// request_any_context_irq results.
constexpr int IRQC_IS_HARDIRQ = 0;
constexpr int IRQC_IS_NESTED = 1;

struct irqaction {
    irq_handler_t handler;
    void *dev_id;
    cpumask *affinity;
    irqaction *next;
    irq_handler_t thread_fn;
    task_struct *thread;
    irqaction *secondary;
    unsigned int irq;
    u32 flags;
    unsigned long thread_flags;
    unsigned long thread_mask;
    const char *name;
    void *dir;
};

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
                         const char *devname, void *dev_id);
inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev)
{
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id);
// The name given at request, or null (unknown number or dev_id).
const void *free_irq(unsigned int irq, void *dev_id);
// Managed forms (kernel/irq/devres.cpp): freed when the device's driver unbinds.
int devm_request_threaded_irq(device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long irqflags, const char *devname, void *dev_id);
int devm_request_any_context_irq(device *dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
                                 const char *devname, void *dev_id);
void devm_free_irq(device *dev, unsigned int irq, void *dev_id);
int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev_id);
const void *free_nmi(unsigned int irq, void *dev_id);
// Per-CPU lines (irq_set_percpu_devid): one cookie per CPU, enabled CPU by CPU.
int request_percpu_irq_affinity(unsigned int irq, irq_handler_t handler, const char *devname,
                                const cpumask *affinity, void *percpu_dev_id);
inline int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *percpu_dev_id)
{
    return request_percpu_irq_affinity(irq, handler, devname, nullptr, percpu_dev_id);
}
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);
// Per-CPU NMIs: a per-CPU line whose chip delivers NMIs, requested not auto-enabled; each CPU
// prepares its delivery before enabling it and tears it down after disabling it.  No chip of
// the console delivers NMIs: the requests are refused with -EINVAL.
int request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char *name, void *dev_id);
int prepare_percpu_nmi(unsigned int irq);
void teardown_percpu_nmi(unsigned int irq);
inline void enable_percpu_nmi(unsigned int irq, unsigned int type) { enable_percpu_irq(irq, type); }
inline void disable_percpu_nmi(unsigned int irq) { disable_percpu_irq(irq); }
void free_percpu_nmi(unsigned int irq, void *dev_id);
// Before a kernel is replaced: ends what is in progress and shuts every started line down.
void machine_kexec_mask_interrupts();
void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
inline void enable_nmi(unsigned int irq) { enable_irq(irq); }
inline void disable_nmi_nosync(unsigned int irq) { disable_irq_nosync(irq); }
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }
bool can_request_irq(unsigned int irq, unsigned long irqflags);
bool irq_has_action(unsigned int irq);
bool irq_check_status_bit(unsigned int irq, unsigned int bitmask);
int irq_get_irqchip_state(unsigned int irq, int which, bool *state);
int irq_set_irqchip_state(unsigned int irq, int which, bool val);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);
void irq_wake_thread(unsigned int irq, void *dev_id);
// True once "threadirqs" forced handlers into threads.
extern bool force_irqthreads_key;
inline bool force_irqthreads() { return force_irqthreads_key; }

enum : unsigned {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    IRQ_POLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
    NR_SOFTIRQS
};

extern const char *const softirq_to_name[NR_SOFTIRQS];

struct softirq_action {
    void (*action)();
};

extern softirq_action softirq_vec[NR_SOFTIRQS];
// Deliveries of each vector (/proc/softirqs).
extern unsigned int softirq_counts[NR_SOFTIRQS];
extern u32 local_softirq_pending_word;
extern task_struct *ksoftirqd;

inline u32 local_softirq_pending() { return local_softirq_pending_word; }
void open_softirq(unsigned nr, void (*action)());
// Sets the pending bit only (interrupts off).
void __raise_softirq_irqoff(unsigned nr);
// Sets it and, outside interrupt context, wakes ksoftirqd (interrupts off).
void raise_softirq_irqoff(unsigned nr);
void raise_softirq(unsigned nr);
void raise_ktimers_thread(unsigned nr);
// The tick's raise of the TIMER and HRTIMER vectors: under "threadirqs" for ktimerd ("ktimers/%u",
// woken at interrupt exit), else as raise_softirq.
void raise_timer_softirq(unsigned nr);
// Runs the pending vectors (interrupts off): from interrupt exit and bottom-half ends with
// from_ksoftirqd false, from ksoftirqd with it true.
void handle_softirqs(bool from_ksoftirqd);
void __do_softirq();
// Runs pending vectors now unless in interrupt context.
void do_softirq();
// The processor layer's: runs __do_softirq on the softirq stack.
void do_softirq_own_stack();
void wakeup_softirqd();
// The tasklet lists and the two tasklet vectors (start_kernel).
void softirq_init();
// The processor layer's interrupt set-up step of start_kernel: the interrupt stacks, the
// machine's controllers and the external-interrupt dispatch.
void init_IRQ();
void irq_enter_rcu();
void irq_exit_rcu();

struct tasklet_struct {
    tasklet_struct *next;
    unsigned long state;
    atomic_t count;
    bool use_callback;
    union {
        void (*func)(unsigned long data);
        void (*callback)(tasklet_struct *t);
    };
    unsigned long data;
};

constexpr unsigned TASKLET_STATE_SCHED = 0;

void tasklet_init(tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void tasklet_setup(tasklet_struct *t, void (*callback)(tasklet_struct *));
void __tasklet_schedule(tasklet_struct *t);
void __tasklet_hi_schedule(tasklet_struct *t);
void tasklet_schedule(tasklet_struct *t);
void tasklet_hi_schedule(tasklet_struct *t);
void tasklet_kill(tasklet_struct *t);
inline void tasklet_disable_nosync(tasklet_struct *t) { atomic_inc(&t->count); }
inline void tasklet_enable(tasklet_struct *t) { atomic_dec(&t->count); }

} // namespace vorel
