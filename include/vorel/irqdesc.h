// Interrupt descriptors: one per interrupt number, binding the number to a controller chip, the
// controller's hardware number, the flow handler that drives the chip for one delivery and the
// chain of installed handlers.  The chip operation tables, the descriptor state and settings
// bits, the descriptor table and the flow handlers.  Interrupt 0 is never a real interrupt.
#pragma once

#include <vorel/atomic.h>
#include <vorel/kobject.h>
#include <vorel/mutex.h>
#include <vorel/rcupdate.h>
#include <vorel/types.h>
#include <vorel/wait.h>

namespace vorel {

struct device;

// The table's initial size; numbers above it are handed out by raising nr_irqs.
constexpr unsigned int NR_IRQS = 512;
constexpr unsigned int NR_IRQS_LEGACY = 16;
// The "not connected" interrupt number.
constexpr unsigned int IRQ_NOTCONNECTED = 0x80000000u;

struct irq_desc;
struct irq_chip;
struct irq_domain;
struct irqaction;
struct seq_file;
struct module;
struct cpumask;
struct irq_affinity_desc;

// Trigger types (the low four bits of the state, the settings and the request flags).
constexpr u32 IRQ_TYPE_NONE = 0;
constexpr u32 IRQ_TYPE_EDGE_RISING = 1;
constexpr u32 IRQ_TYPE_EDGE_FALLING = 2;
constexpr u32 IRQ_TYPE_EDGE_BOTH = 3;
constexpr u32 IRQ_TYPE_LEVEL_HIGH = 4;
constexpr u32 IRQ_TYPE_LEVEL_LOW = 8;
constexpr u32 IRQ_TYPE_LEVEL_MASK = 0xc;
constexpr u32 IRQ_TYPE_SENSE_MASK = 0xf;

// Descriptor state (irq_common_data.state).
constexpr u32 IRQD_TRIGGER_MASK = 0xf;
constexpr u32 IRQD_ACTIVATED = 0x200;
constexpr u32 IRQD_NO_BALANCING = 0x400;
constexpr u32 IRQD_PER_CPU = 0x800;
constexpr u32 IRQD_AFFINITY_SET = 0x1000;
constexpr u32 IRQD_LEVEL = 0x2000;
constexpr u32 IRQD_WAKEUP_STATE = 0x4000;
constexpr u32 IRQD_IRQ_DISABLED = 0x10000;
constexpr u32 IRQD_IRQ_MASKED = 0x20000;
constexpr u32 IRQD_IRQ_INPROGRESS = 0x40000;
constexpr u32 IRQD_WAKEUP_ARMED = 0x80000;
constexpr u32 IRQD_AFFINITY_MANAGED = 0x200000;
constexpr u32 IRQD_IRQ_STARTED = 0x400000;
constexpr u32 IRQD_MANAGED_SHUTDOWN = 0x800000;
constexpr u32 IRQD_DEFAULT_TRIGGER_SET = 0x2000000;
constexpr u32 IRQD_HANDLE_ENFORCE_IRQCTX = 0x8000000;
constexpr u32 IRQD_RESEND_WHEN_IN_PROGRESS = 0x40000000;

// Settings (irq_desc.status).
constexpr u32 IRQ_LEVEL = 0x100;
constexpr u32 IRQ_PER_CPU = 0x200;
constexpr u32 IRQ_NOPROBE = 0x400;
constexpr u32 IRQ_NOREQUEST = 0x800;
constexpr u32 IRQ_NOAUTOEN = 0x1000;
constexpr u32 IRQ_NO_BALANCING = 0x2000;
constexpr u32 IRQ_MOVE_PCNTXT = 0x4000;
constexpr u32 IRQ_NESTED_THREAD = 0x8000;
constexpr u32 IRQ_NOTHREAD = 0x10000;
constexpr u32 IRQ_PER_CPU_DEVID = 0x20000;
constexpr u32 IRQ_IS_POLLED = 0x40000;
constexpr u32 IRQ_DISABLE_UNLAZY = 0x80000;
constexpr u32 IRQ_HIDDEN = 0x100000;
constexpr u32 IRQ_NO_DEBUG = 0x200000;
// The bits irq_modify_status may change.
constexpr u32 IRQF_MODIFY_MASK = 0x1fbf0f;

// Core-internal state (irq_desc.istate).
constexpr u32 IRQS_AUTODETECT = 0x1;
constexpr u32 IRQS_SPURIOUS_DISABLED = 0x2;
constexpr u32 IRQS_POLL_INPROGRESS = 0x8;
constexpr u32 IRQS_ONESHOT = 0x20;
constexpr u32 IRQS_REPLAY = 0x40;
constexpr u32 IRQS_WAITING = 0x80;
constexpr u32 IRQS_PENDING = 0x200;
constexpr u32 IRQS_SUSPENDED = 0x800;
constexpr u32 IRQS_NMI = 0x2000;
constexpr u32 IRQS_SYSFS = 0x4000;

// Chip flags (irq_chip.flags).
constexpr u32 IRQCHIP_SET_TYPE_MASKED = 0x1;
constexpr u32 IRQCHIP_EOI_IF_HANDLED = 0x2;
constexpr u32 IRQCHIP_SKIP_SET_WAKE = 0x10;
constexpr u32 IRQCHIP_ONESHOT_SAFE = 0x20;
constexpr u32 IRQCHIP_EOI_THREADED = 0x40;
constexpr u32 IRQCHIP_SUPPORTS_NMI = 0x100;
// The chip's operations are final: users that wrap the operations of a chip they are given
// (the GPIO core) leave this one as it is.
constexpr u32 IRQCHIP_IMMUTABLE = 0x200;

// Results of irq_set_type besides 0 and errors.
constexpr int IRQ_SET_MASK_OK_NOCOPY = 1;
constexpr int IRQ_SET_MASK_OK_DONE = 2;

// irq_get_irqchip_state's "line still active" query.
constexpr int IRQCHIP_STATE_ACTIVE = 1;

struct irq_data {
    u32 mask;
    unsigned int irq;
    unsigned long hwirq;
    irq_desc *common;
    const irq_chip *chip;
    irq_domain *domain;
    void *chip_data;
};

struct msi_msg;

struct irq_chip {
    const char *name;
    unsigned int (*irq_startup)(irq_data *data);
    void (*irq_shutdown)(irq_data *data);
    void (*irq_enable)(irq_data *data);
    void (*irq_disable)(irq_data *data);
    void (*irq_ack)(irq_data *data);
    void (*irq_mask)(irq_data *data);
    void (*irq_mask_ack)(irq_data *data);
    void (*irq_unmask)(irq_data *data);
    void (*irq_eoi)(irq_data *data);
    void *unused_set_affinity;
    void *unused_set_affinity_ack;
    int (*irq_retrigger)(irq_data *data);
    int (*irq_set_type)(irq_data *data, unsigned int flow_type);
    int (*irq_set_wake)(irq_data *data, unsigned int on);
    void (*irq_bus_lock)(irq_data *data);
    void (*irq_bus_sync_unlock)(irq_data *data);
    void *unused_suspend;
    void *unused_resume;
    void *unused_pm_shutdown;
    void *unused_calc_mask;
    void (*irq_print_chip)(irq_data *data, seq_file *p);
    int (*irq_request_resources)(irq_data *data);
    void (*irq_release_resources)(irq_data *data);
    void (*irq_compose_msi_msg)(irq_data *data, msi_msg *msg);
    void *unused_write_msi_msg;
    int (*irq_get_irqchip_state)(irq_data *data, int which, bool *state);
    int (*irq_set_irqchip_state)(irq_data *data, int which, bool state);
    int (*irq_set_vcpu_affinity)(irq_data *data, void *vcpu_info);
    void *unused_ipi_send_single;
    void *unused_ipi_send_mask;
    int (*irq_nmi_setup)(irq_data *data);
    void (*irq_nmi_teardown)(irq_data *data);
    void *unused_reserved;
    u32 flags;
};

using irq_flow_handler_t = void (*)(irq_desc *desc);

struct irq_desc {
    u32 state;
    void *handler_data;
    void *msi_desc;
    struct irq_data irq_data;
    u32 *kstat_irqs;
    irq_flow_handler_t handle_irq;
    irqaction *action;
    u32 status;
    u32 istate;
    u32 depth;
    u32 wake_depth;
    u32 tot_count;
    u32 irq_count;
    unsigned long last_unhandled;
    u32 irqs_unhandled;
    atomic_t threads_handled;
    int threads_handled_last;
    unsigned long *percpu_enabled;
    unsigned long threads_oneshot;
    atomic_t threads_active;
    wait_queue_head wait_for_threads;
    void *dir;
    rcu_head rcu;
    kobject kobj; // /sys/kernel/irq/<n>; its release frees the counter and the record
    mutex request_mutex;
    module *owner;
    const char *name;
};

// Built-in chips.
extern const irq_chip no_irq_chip;
extern const irq_chip dummy_irq_chip;

// The descriptor table.
irq_desc *irq_to_desc(unsigned int irq);
irq_data *irq_get_irq_data(unsigned int irq);
unsigned int irq_get_next_irq(unsigned int from);
unsigned int irq_get_nr_irqs();
unsigned int irq_set_nr_irqs(unsigned int nr);
extern unsigned int nr_irqs;
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module *owner,
                      const irq_affinity_desc *affinity);
inline int irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node)
{
    return __irq_alloc_descs(irq, from, cnt, node, nullptr, nullptr);
}
void irq_free_descs(unsigned int from, unsigned int cnt);
// The managed form: the descriptors are freed when the device's driver unbinds.
int __devm_irq_alloc_descs(device *dev, int irq, unsigned int from, unsigned int cnt, int node, module *owner,
                           const irq_affinity_desc *affinity);
inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }
void irq_lock_sparse();
void irq_unlock_sparse();
// Creates the first sixteen descriptors (start_kernel, before init_IRQ).
int early_irq_init();
// Creates /sys/kernel/irq and adds every existing descriptor's directory to it (an initcall
// of process 1, after the kernel kobject exists); descriptors made later are added as they
// are allocated.
int irq_sysfs_init();
// Deliveries of all lines on the one CPU.
extern u32 kstat_irqs_all;
void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs_usr(unsigned int irq);

// Descriptor accessors (each -EINVAL for an unknown number).
int irq_set_chip(unsigned int irq, const irq_chip *chip);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, void *entry);
int irq_set_msi_desc(unsigned int irq, void *entry);
int irq_set_irq_type(unsigned int irq, unsigned int type);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
int irq_set_percpu_devid(unsigned int irq);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
void irq_set_chip_and_handler_name(unsigned int irq, const irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name);
inline void irq_set_chip_and_handler(unsigned int irq, const irq_chip *chip, irq_flow_handler_t handle)
{
    irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle) { __irq_set_handler(irq, handle, 0, nullptr); }
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
inline void irq_set_nested_thread(unsigned int irq, bool nest)
{
    nest ? irq_modify_status(irq, 0, IRQ_NESTED_THREAD) : irq_modify_status(irq, IRQ_NESTED_THREAD, 0);
}
inline void *irq_desc_get_handler_data(irq_desc *desc) { return desc->handler_data; }
inline void *irq_data_get_irq_chip_data(irq_data *d) { return d->chip_data; }
inline const irq_chip *irq_desc_get_chip(irq_desc *desc) { return desc->irq_data.chip; }
inline irq_data *irq_desc_get_irq_data(irq_desc *desc) { return &desc->irq_data; }
inline unsigned int irq_desc_get_irq(irq_desc *desc) { return desc->irq_data.irq; }
inline u32 irqd_get_trigger_type(const irq_data *d) { return d->common->state & IRQD_TRIGGER_MASK; }
inline bool irqd_irq_disabled(const irq_data *d) { return d->common->state & IRQD_IRQ_DISABLED; }
inline bool irqd_irq_masked(const irq_data *d) { return d->common->state & IRQD_IRQ_MASKED; }
inline bool irqd_irq_inprogress(const irq_data *d) { return d->common->state & IRQD_IRQ_INPROGRESS; }
inline bool irqd_is_level_type(const irq_data *d) { return d->common->state & IRQD_LEVEL; }
inline bool irqd_is_started(const irq_data *d) { return d->common->state & IRQD_IRQ_STARTED; }
inline void irqd_set_handle_enforce_irqctx(irq_data *d) { d->common->state |= IRQD_HANDLE_ENFORCE_IRQCTX; }
inline void irqd_set_resend_when_in_progress(irq_data *d) { d->common->state |= IRQD_RESEND_WHEN_IN_PROGRESS; }

// Delivery: 0, -EINVAL for a missing descriptor, -EPERM outside the hard-interrupt context a
// descriptor demands.
int handle_irq_desc(irq_desc *desc);
int generic_handle_irq(unsigned int irq);
int generic_handle_irq_safe(unsigned int irq);

// Flow handlers.
void handle_level_irq(irq_desc *desc);
void handle_fasteoi_irq(irq_desc *desc);
void handle_edge_irq(irq_desc *desc);
void handle_simple_irq(irq_desc *desc);
void handle_untracked_irq(irq_desc *desc);
void handle_percpu_irq(irq_desc *desc);
void handle_fasteoi_nmi(irq_desc *desc);
void handle_bad_irq(irq_desc *desc);
void handle_nested_irq(unsigned int irq);

int irq_chip_compose_msi_msg(irq_data *data, msi_msg *msg);
int irq_chip_pm_get(irq_data *data);
int irq_chip_pm_put(irq_data *data);

// The /proc/interrupts text, one position a call: the header at 0, the architecture's rows at
// nr_irqs, a line for each requested interrupt in between.
int show_interrupts(seq_file *p, void *v);
// The architecture's rows of /proc/interrupts.
int arch_show_interrupts(seq_file *p, int prec);
// The /proc/irq/<n>/spurious text of the descriptor that is the file's private data.
int irq_spurious_proc_show(seq_file *m, void *v);
// /proc/irq: made once at start-up with a directory for every descriptor in use; a line's
// directory "<n>" (with "spurious") when its first handler is installed, and one per named
// handler inside it; each removed when its descriptor or handler goes.
void init_irq_proc();
void register_irq_proc(unsigned int irq, irq_desc *desc);
void unregister_irq_proc(unsigned int irq, irq_desc *desc);
void register_handler_proc(unsigned int irq, irqaction *action);
void unregister_handler_proc(unsigned int irq, irqaction *action);
// The /sys/kernel/irq/<n> file texts: at most size bytes into buf, the length written.
enum irq_sysfs_file : int { IRQ_SYSFS_PER_CPU_COUNT, IRQ_SYSFS_CHIP_NAME, IRQ_SYSFS_HWIRQ, IRQ_SYSFS_TYPE,
                            IRQ_SYSFS_WAKEUP, IRQ_SYSFS_NAME, IRQ_SYSFS_ACTIONS };
ssize_t irq_sysfs_show(irq_desc *desc, irq_sysfs_file which, char *buf, size_t size);

} // namespace vorel
