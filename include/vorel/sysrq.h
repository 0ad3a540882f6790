// Magic SysRq: emergency actions run by Alt+SysRq+key on a keyboard, by a write to
// /proc/sysrq-trigger or by kernel code through handle_sysrq.  The key table has one slot per
// digit and letter; other code fills empty slots with register_sysrq_key.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct file;

struct sysrq_key_op {
    void (*handler)(u8 key);
    const char *help_msg;
    const char *action_msg;
    int enable_mask; // the bit of sysrq_enabled that allows it (0: only when all are on)
};

// Bits of sysrq_enabled: which operation groups a keyboard may run.
constexpr int SYSRQ_ENABLE_LOG = 0x0002;
constexpr int SYSRQ_ENABLE_KEYBOARD = 0x0004;
constexpr int SYSRQ_ENABLE_DUMP = 0x0008;
constexpr int SYSRQ_ENABLE_SYNC = 0x0010;
constexpr int SYSRQ_ENABLE_REMOUNT = 0x0020;
constexpr int SYSRQ_ENABLE_SIGNAL = 0x0040;
constexpr int SYSRQ_ENABLE_BOOT = 0x0080;
constexpr int SYSRQ_ENABLE_RTNICE = 0x0100;
constexpr int SYSRQ_DEFAULT_ENABLE = 1; // exactly 1: everything

// The slots: '0'-'9', 'a'-'z', 'A'-'Z'.
constexpr unsigned SYSRQ_KEY_TABLE_SIZE = 62;
// Slot of a key, or -1 when it has none.
int sysrq_key_table_key2index(u8 key);

extern int sysrq_enabled;
extern bool sysrq_always_enabled;
// Whether SysRq is on (any bit, or always enabled), and whether an operation's bit allows it.
bool sysrq_on();
bool sysrq_on_mask(int mask);
// What the "sysrq" sysctl reads: 1 when always enabled, else sysrq_enabled.
int sysrq_mask();

// Runs the key's action when SysRq is on (with the mask check).
void handle_sysrq(u8 key);
// Runs one action: the operation's header line and handler, the disabled message, or the
// help line for a key without an operation.
void __handle_sysrq(u8 key, bool check_mask);
// The operation in the key's slot, or null (caller holds the RCU read side).
const sysrq_key_op *__sysrq_get_key_op(u8 key);
// 0, or -1 when the key has no slot, the slot is taken (register) or does not hold op
// (unregister).  Both wait for a grace period: readers look the table up under RCU.
int register_sysrq_key(u8 key, const sysrq_key_op *op);
int unregister_sysrq_key(u8 key, const sysrq_key_op *op);
// Sets sysrq_enabled; attaches or detaches the keyboard filter when SysRq goes on or off.
int sysrq_toggle_support(int enable_mask);

// Input key codes to the characters of the key table (768 codes).
constexpr unsigned SYSRQ_XLATE_SIZE = 768;
extern const u8 sysrq_xlate[SYSRQ_XLATE_SIZE];

// The reset sequence: keys that, held together, reboot the machine (parameter
// "sysrq.reset_seq", or the device tree's "/chosen/vorel,sysrq-reset-seq").
constexpr unsigned SYSRQ_KEY_RESET_MAX = 20;
extern u16 sysrq_reset_seq[SYSRQ_KEY_RESET_MAX];
extern unsigned int sysrq_reset_seq_len;
extern int sysrq_reset_seq_version;
extern int sysrq_reset_downtime_ms;

// /proc/sysrq-trigger: the first character, or after a leading '_' every character but '_',
// run without the mask check.
ssize_t write_sysrq_trigger(struct file *file, const char *buf, size_t count, loff_t *ppos);

// Whether the "sysrq" input handler is registered (the filter is attached to keyboards).
bool sysrq_filter_registered();

// Start-up: /proc/sysrq-trigger and the filter (device level), the sysctl (subsystem level).
int sysrq_init();
int init_sysrq_sysctl();

// The power-off key 'o' (kernel/power/poweroff.cpp), registered at subsystem level.
void handle_poweroff(u8 key);
int pm_sysrq_init();

// RCU's key 'y', registered when "rcutree.sysrq_rcu" is set (kernel/rcu/tree_stall.cpp).
int rcu_sysrq_init();

} // namespace vorel
