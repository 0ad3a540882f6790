// Magic SysRq: the key table and its actions, the "sysrq" sysctl and /proc/sysrq-trigger, and
// the "sysrq" input filter on every keyboard with a left Alt key.  The filter swallows the key
// events of an Alt+SysRq combination, runs the command key's action, re-injects Alt+SysRq when
// no command key came, and watches for the reset key sequence.
#define pr_fmt(fmt) "sysrq: " fmt

#include <asm/traps.h>
#include <vorel/bitops.h>
#include <vorel/console.h>
#include <vorel/dump_stack.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/input.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/keyboard.h>
#include <vorel/kstrtox.h>
#include <vorel/mmzone.h>
#include <vorel/moduleparam.h>
#include <vorel/mutex.h>
#include <vorel/of.h>
#include <vorel/oom.h>
#include <vorel/panic.h>
#include <vorel/pid.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/proc_fs.h>
#include <vorel/rcupdate.h>
#include <vorel/reboot.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/sysrq.h>
#include <vorel/task.h>
#include <vorel/timer.h>
#include <vorel/timer_list.h>
#include <vorel/uaccess.h>
#include <vorel/vmstat.h>
#include <vorel/vt.h>
#include <vorel/workqueue.h>

namespace vorel {

constinit int sysrq_enabled = SYSRQ_DEFAULT_ENABLE;
constinit bool sysrq_always_enabled = false;

bool sysrq_on() { return sysrq_enabled || sysrq_always_enabled; }

bool sysrq_on_mask(int mask)
{
    return sysrq_always_enabled || sysrq_enabled == 1 || (sysrq_enabled & mask);
}

int sysrq_mask() { return sysrq_always_enabled ? 1 : sysrq_enabled; }

static int sysrq_always_enabled_setup(char *)
{
    sysrq_always_enabled = true;
    pr_info("sysrq always enabled.\n");
    return 1;
}
__setup("sysrq_always_enabled", sysrq_always_enabled_setup);

// ---- Actions --------------------------------------------------------------------------------

static void sysrq_handle_loglevel(u8 key)
{
    unsigned level = unsigned(key - '0');
    // The confirmation reaches the consoles whatever the old level was.
    console_level = CONSOLE_LOGLEVEL_DEFAULT;
    pr_info("Loglevel set to %u\n", level);
    console_level = int(level);
}
static const sysrq_key_op sysrq_loglevel_op = {sysrq_handle_loglevel, "loglevel(0-9)", "Changing Loglevel",
                                               SYSRQ_ENABLE_LOG};

static void sysrq_handle_reboot(u8)
{
    local_irq_enable();
    emergency_restart();
}
static const sysrq_key_op sysrq_reboot_op = {sysrq_handle_reboot, "reboot(b)", "Resetting", SYSRQ_ENABLE_BOOT};

static void sysrq_handle_crash(u8)
{
    // The action runs inside the table's read side; the panic never comes back to end it.
    rcu_read_unlock();
    panic("sysrq triggered crash\n");
}
static const sysrq_key_op sysrq_crash_op = {sysrq_handle_crash, "crash(c)", "Trigger a crash", SYSRQ_ENABLE_DUMP};

// Every user process but process 1 gets the signal, sent as the kernel's.
static void send_sig_all(int sig)
{
    read_lock(&tasklist_lock);
    {
        rcu_read_guard rcu;
        for (task_struct *p : list_entries_rcu(&idle_task(0)->tasks, &task_struct::tasks)) {
            if (p->flags & PF_KTHREAD)
                continue;
            if (is_global_init(p))
                continue;
            do_send_sig_info(sig, SEND_SIG_PRIV, p, PIDKIND_TGID);
        }
    }
    read_unlock(&tasklist_lock);
}

static void sysrq_handle_term(u8)
{
    send_sig_all(SIGTERM);
    console_level = CONSOLE_LOGLEVEL_DEBUG;
}
static const sysrq_key_op sysrq_term_op = {sysrq_handle_term, "terminate-all-tasks(e)", "Terminate All Tasks",
                                           SYSRQ_ENABLE_SIGNAL};

static void sysrq_handle_kill(u8)
{
    send_sig_all(SIGKILL);
    console_level = CONSOLE_LOGLEVEL_DEBUG;
}
static const sysrq_key_op sysrq_kill_op = {sysrq_handle_kill, "kill-all-tasks(i)", "Kill All Tasks",
                                           SYSRQ_ENABLE_SIGNAL};

// The forced out-of-memory call: order -1 marks it as a request, not an allocation failure.
static void moom_callback(work_item *)
{
    oom_request oc = {};
    oc.zonelist = &contig_page_data.node_zonelists[0];
    oc.nodemask = nullptr;
    oc.memcg = nullptr;
    oc.gfp_mask = GFP_KERNEL;
    oc.order = -1;
    mutex_lock(&oom_mutex);
    if (!out_of_memory(&oc))
        pr_info("OOM request ignored. No task eligible\n");
    mutex_unlock(&oom_mutex);
}
static DECLARE_WORK(moom_work, moom_callback);

static void sysrq_handle_moom(u8) { schedule_work(&moom_work); }
static const sysrq_key_op sysrq_moom_op = {sysrq_handle_moom, "memory-full-oom-kill(f)", "Manual OOM execution",
                                           SYSRQ_ENABLE_SIGNAL};

static void sysrq_handle_thaw(u8) { emergency_thaw_all(); }
static const sysrq_key_op sysrq_thaw_op = {sysrq_handle_thaw, "thaw-filesystems(j)",
                                           "Emergency Thaw of all frozen filesystems", SYSRQ_ENABLE_SIGNAL};

static void sysrq_handle_SAK(u8) { schedule_work(&vc_cons[foreground_console].sak_work); }
static const sysrq_key_op sysrq_SAK_op = {sysrq_handle_SAK, "sak(k)", "SAK", SYSRQ_ENABLE_KEYBOARD};

static void sysrq_handle_showmem(u8) { __show_mem(0, nullptr, MAX_NR_ZONES - 1); }
static const sysrq_key_op sysrq_showmem_op = {sysrq_handle_showmem, "show-memory-usage(m)", "Show Memory",
                                              SYSRQ_ENABLE_DUMP};

static void sysrq_handle_unrt(u8) { normalize_rt_tasks(); }
static const sysrq_key_op sysrq_unrt_op = {sysrq_handle_unrt, "nice-all-RT-tasks(n)", "Nice All RT Tasks",
                                           SYSRQ_ENABLE_RTNICE};

// Only an interrupt has registers to show: the keyboard's, when the key came in one.
static void sysrq_handle_showregs(u8)
{
    if (pt_regs *regs = in_interrupt() ? get_irq_regs() : nullptr)
        show_regs(regs);
}
static const sysrq_key_op sysrq_showregs_op = {sysrq_handle_showregs, "show-registers(p)", "Show Regs",
                                               SYSRQ_ENABLE_DUMP};

static void sysrq_handle_show_timers(u8) { sysrq_timer_list_show(); }
static const sysrq_key_op sysrq_show_timers_op = {sysrq_handle_show_timers, "show-all-timers(q)",
                                                  "Show clockevent devices & pending hrtimers (no others)", 0};

static void sysrq_handle_unraw(u8) { vt_reset_unicode(foreground_console); }
static const sysrq_key_op sysrq_unraw_op = {sysrq_handle_unraw, "unraw(r)", "Keyboard mode set to system default",
                                            SYSRQ_ENABLE_KEYBOARD};

static void sysrq_handle_sync(u8) { emergency_sync(); }
static const sysrq_key_op sysrq_sync_op = {sysrq_handle_sync, "sync(s)", "Emergency Sync", SYSRQ_ENABLE_SYNC};

static void sysrq_handle_showstate(u8)
{
    show_state_filter(0);
    show_all_workqueues();
}
static const sysrq_key_op sysrq_showstate_op = {sysrq_handle_showstate, "show-task-states(t)", "Show State",
                                                SYSRQ_ENABLE_DUMP};

static void sysrq_handle_mountro(u8) { emergency_remount(); }
static const sysrq_key_op sysrq_mountro_op = {sysrq_handle_mountro, "unmount(u)", "Emergency Remount R/O",
                                              SYSRQ_ENABLE_REMOUNT};

static void sysrq_handle_showstate_blocked(u8) { show_state_filter(TASK_UNINTERRUPTIBLE); }
static const sysrq_key_op sysrq_showstate_blocked_op = {sysrq_handle_showstate_blocked, "show-blocked-tasks(w)",
                                                        "Show Blocked State", SYSRQ_ENABLE_DUMP};

static void sysrq_handle_replay_logs(u8) { console_try_replay_all(); }
static const sysrq_key_op sysrq_replay_logs_op = {sysrq_handle_replay_logs, "replay-kernel-logs(R)",
                                                  "Replay kernel logs on consoles", SYSRQ_ENABLE_DUMP};

// ---- The key table --------------------------------------------------------------------------

// Slots 0-9 the digits, 10-35 'a'-'z', 36-61 'A'-'Z'.  Read under RCU; 'o' and 'y' are
// registered at start-up by their owners.
static constinit const sysrq_key_op *sysrq_key_table[SYSRQ_KEY_TABLE_SIZE] = {
    &sysrq_loglevel_op,          // 0
    &sysrq_loglevel_op,          // 1
    &sysrq_loglevel_op,          // 2
    &sysrq_loglevel_op,          // 3
    &sysrq_loglevel_op,          // 4
    &sysrq_loglevel_op,          // 5
    &sysrq_loglevel_op,          // 6
    &sysrq_loglevel_op,          // 7
    &sysrq_loglevel_op,          // 8
    &sysrq_loglevel_op,          // 9
    nullptr,                     // a
    &sysrq_reboot_op,            // b
    &sysrq_crash_op,             // c
    nullptr,                     // d
    &sysrq_term_op,              // e
    &sysrq_moom_op,              // f
    nullptr,                     // g
    nullptr,                     // h: the help line
    &sysrq_kill_op,              // i
    &sysrq_thaw_op,              // j
    &sysrq_SAK_op,               // k
    nullptr,                     // l
    &sysrq_showmem_op,           // m
    &sysrq_unrt_op,              // n
    nullptr,                     // o: power off
    &sysrq_showregs_op,          // p
    &sysrq_show_timers_op,       // q
    &sysrq_unraw_op,             // r
    &sysrq_sync_op,              // s
    &sysrq_showstate_op,         // t
    &sysrq_mountro_op,           // u
    nullptr,                     // v
    &sysrq_showstate_blocked_op, // w
    nullptr,                     // x
    nullptr,                     // y: the RCU tree
    nullptr,                     // z
    nullptr,                     // A
    nullptr,                     // B
    nullptr,                     // C
    nullptr,                     // D
    nullptr,                     // E
    nullptr,                     // F
    nullptr,                     // G
    nullptr,                     // H
    nullptr,                     // I
    nullptr,                     // J
    nullptr,                     // K
    nullptr,                     // L
    nullptr,                     // M
    nullptr,                     // N
    nullptr,                     // O
    nullptr,                     // P
    nullptr,                     // Q
    &sysrq_replay_logs_op,       // R
    nullptr,                     // S
    nullptr,                     // T
    nullptr,                     // U
    nullptr,                     // V
    nullptr,                     // W
    nullptr,                     // X
    nullptr,                     // Y
    nullptr,                     // Z
};

int sysrq_key_table_key2index(u8 key)
{
    if (key >= '0' && key <= '9')
        return key - '0';
    if (key >= 'a' && key <= 'z')
        return key - 'a' + 10;
    if (key >= 'A' && key <= 'Z')
        return key - 'A' + 36;
    return -1;
}

const sysrq_key_op *__sysrq_get_key_op(u8 key)
{
    int i = sysrq_key_table_key2index(key);
    return i < 0 ? nullptr : rcu_dereference(sysrq_key_table[i]);
}

static void __sysrq_put_key_op(u8 key, const sysrq_key_op *op)
{
    int i = sysrq_key_table_key2index(key);
    if (i >= 0)
        rcu_assign_pointer(sysrq_key_table[i], op);
}

void __handle_sysrq(u8 key, bool check_mask)
{
    // The action's output must be seen: suppression is lifted and the header lines are
    // forced to the consoles whatever the log level.
    bool orig_suppress = printk_suppressed;
    printk_suppressed = false;
    rcu_sysrq_start();
    rcu_read_lock();
    printk_force_console_enter();
    const sysrq_key_op *op = __sysrq_get_key_op(key);
    if (op) {
        if (!check_mask || sysrq_on_mask(op->enable_mask)) {
            pr_info("%s\n", op->action_msg);
            printk_force_console_exit();
            op->handler(key);
        } else {
            pr_info("This sysrq operation is disabled.\n");
            printk_force_console_exit();
        }
    } else {
        pr_info("HELP : ");
        // Each operation once, at its first slot (the digits share one).
        for (unsigned i = 0; i < SYSRQ_KEY_TABLE_SIZE; i++) {
            const sysrq_key_op *o = rcu_dereference(sysrq_key_table[i]);
            if (!o)
                continue;
            unsigned j = 0;
            while (sysrq_key_table[j] != o)
                j++;
            if (j != i)
                continue;
            pr_cont("%s ", o->help_msg);
        }
        pr_cont("\n");
        printk_force_console_exit();
    }
    rcu_read_unlock();
    rcu_sysrq_end();
    printk_suppressed = orig_suppress;
}

void handle_sysrq(u8 key)
{
    if (sysrq_on())
        __handle_sysrq(key, true);
}

static int __sysrq_swap_key_ops(u8 key, const sysrq_key_op *insert, const sysrq_key_op *remove)
{
    int retval;
    preempt_disable();
    if (sysrq_key_table_key2index(key) >= 0 && __sysrq_get_key_op(key) == remove) {
        __sysrq_put_key_op(key, insert);
        retval = 0;
    } else {
        retval = -1;
    }
    preempt_enable();
    // A reader that found the old operation is done with it before the caller goes on.
    synchronize_rcu();
    return retval;
}

int register_sysrq_key(u8 key, const sysrq_key_op *op) { return __sysrq_swap_key_ops(key, op, nullptr); }

int unregister_sysrq_key(u8 key, const sysrq_key_op *op) { return __sysrq_swap_key_ops(key, nullptr, op); }

// ---- /proc/sysrq-trigger --------------------------------------------------------------------

ssize_t write_sysrq_trigger(struct file *, const char *buf, size_t count, loff_t *)
{
    bool bulk = false;
    for (size_t i = 0; i < count; i++) {
        char c;
        if (copy_from_user(&c, buf + i, 1))
            return -EFAULT;
        if (c == '_') {
            bulk = true;
        } else {
            __handle_sysrq(u8(c), false);
            if (!bulk)
                break;
        }
    }
    return ssize_t(count);
}

static const proc_ops sysrq_trigger_proc_ops = {
    .flags = 0,
    .open = nullptr,
    .read = nullptr,
    .read_iter = nullptr,
    .write = write_sysrq_trigger,
    .lseek = noop_llseek,
    .release = nullptr,
    .poll = nullptr,
    .ioctl = nullptr,
    .mmap = nullptr,
    .get_unmapped_area = nullptr,
};

// ---- Input key codes to table characters ----------------------------------------------------

// Codes after 100 have no character.
constinit const u8 sysrq_xlate[SYSRQ_XLATE_SIZE] = {
    0,    0x1b, '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8',  '9',  '0',  '-',  '=',  0x7f, '\t', // 0-15
    'q',  'w',  'e',  'r',  't',  'y',  'u',  'i',  'o',  'p',  '[',  ']',  '\r', 0,    'a',  's',  // 16-31
    'd',  'f',  'g',  'h',  'j',  'k',  'l',  ';',  '\'', '`',  0,    '\\', 'z',  'x',  'c',  'v',  // 32-47
    'b',  'n',  'm',  ',',  '.',  '/',  0,    '*',  0,    ' ',  0,    0x81, 0x82, 0x83, 0x84, 0x85, // 48-63
    0x86, 0x87, 0x88, 0x89, 0x8a, 0,    0,    '7',  '8',  '9',  '-',  '4',  '5',  '6',  '+',  '1',  // 64-79
    '2',  '3',  '0',  0x7f, 0,    0,    0x8b, 0x8c, 0,    0,    0,    0,    0,    0,    0,    0,    // 80-95
    0,    0,    '\r', 0,    '/',                                                                   // 96-100
};


// ---- The keyboard filter --------------------------------------------------------------------

constexpr unsigned KEY_RESERVED = 0;
constexpr unsigned KEY_LEFTALT = 56, KEY_RIGHTALT = 100;
constexpr unsigned KEY_LEFTSHIFT = 42, KEY_RIGHTSHIFT = 54;
constexpr unsigned KEY_SYSRQ = 99, KEY_B = 48;
constexpr unsigned SYSRQ_KEY_CNT = INPUT_KEY_CNT;
static_assert(SYSRQ_KEY_CNT == SYSRQ_XLATE_SIZE);

constinit u16 sysrq_reset_seq[SYSRQ_KEY_RESET_MAX] = {};
constinit unsigned int sysrq_reset_seq_len = 0;
constinit int sysrq_reset_seq_version = 1;
constinit int sysrq_reset_downtime_ms = 0;

struct sysrq_state {
    input_handle handle;
    work_item reinject_work;
    unsigned long key_down[input_words(SYSRQ_KEY_CNT)];
    unsigned int alt;
    unsigned int alt_use;
    unsigned int shift;
    unsigned int shift_use;
    bool active;
    bool need_reinject;
    bool reinjecting;
    bool reset_canceled;
    bool reset_requested;
    unsigned long reset_keybit[input_words(SYSRQ_KEY_CNT)];
    int reset_seq_len;
    int reset_seq_cnt;
    int reset_seq_version;
    timer_list keyreset_timer;
};

static void sysrq_do_reset(timer_list *t)
{
    sysrq_state *state = container_of(t, sysrq_state, keyreset_timer);
    state->reset_requested = true;
    orderly_reboot();
}

static void sysrq_handle_reset_request(sysrq_state *state)
{
    // A second request while the first is under way reboots at once.
    if (state->reset_requested)
        __handle_sysrq(sysrq_xlate[KEY_B], false);
    if (sysrq_reset_downtime_ms)
        mod_timer(&state->keyreset_timer, jiffies + msecs_to_jiffies(unsigned(sysrq_reset_downtime_ms)));
    else
        sysrq_do_reset(&state->keyreset_timer);
}

static void sysrq_detect_reset_sequence(sysrq_state *state, unsigned code, int value)
{
    if (!test_bit(code, state->reset_keybit)) {
        // Another key pressed while part of the sequence is held cancels it.
        if (value && state->reset_seq_cnt) {
            state->reset_canceled = true;
            timer_delete(&state->keyreset_timer);
        }
    } else if (value == 0) {
        timer_delete(&state->keyreset_timer);
        if (state->reset_seq_cnt > 0 && --state->reset_seq_cnt == 0)
            state->reset_canceled = false;
    } else if (value == 1) {
        if (++state->reset_seq_cnt == state->reset_seq_len && !state->reset_canceled)
            sysrq_handle_reset_request(state);
    }
}

static void sysrq_parse_reset_sequence(sysrq_state *state)
{
    memset(state->reset_keybit, 0, sizeof(state->reset_keybit));
    state->reset_seq_len = 0;
    state->reset_seq_cnt = 0;
    unsigned len = READ_ONCE(sysrq_reset_seq_len);
    for (unsigned i = 0; i < len && i < SYSRQ_KEY_RESET_MAX; i++) {
        unsigned key = sysrq_reset_seq[i];
        if (key == KEY_RESERVED || key >= SYSRQ_KEY_CNT)
            break;
        __set_bit(key, state->reset_keybit);
        state->reset_seq_len++;
        if (test_bit(key, state->key_down))
            state->reset_seq_cnt++;
    }
    // A sequence that is partly held already is only counted once all of it was let go.
    state->reset_canceled = state->reset_seq_cnt != 0;
    state->reset_seq_version = sysrq_reset_seq_version;
}

static void sysrq_reinject_alt_sysrq(work_item *work)
{
    sysrq_state *state = container_of(work, sysrq_state, reinject_work);
    input_handle *handle = &state->handle;
    unsigned alt_code = state->alt_use;
    if (state->need_reinject) {
        // The filter lets its own injected events through.
        WRITE_ONCE(state->reinjecting, true);
        barrier();
        input_inject_event(handle, INPUT_TYPE_KEY, alt_code, 1);
        input_inject_event(handle, INPUT_TYPE_KEY, KEY_SYSRQ, 1);
        input_inject_event(handle, INPUT_TYPE_SYNC, INPUT_SYNC_REPORT, 0);
        input_inject_event(handle, INPUT_TYPE_KEY, KEY_SYSRQ, 0);
        input_inject_event(handle, INPUT_TYPE_KEY, alt_code, 0);
        input_inject_event(handle, INPUT_TYPE_SYNC, INPUT_SYNC_REPORT, 0);
        barrier();
        WRITE_ONCE(state->reinjecting, false);
    }
}

static bool sysrq_handle_keypress(sysrq_state *state, unsigned code, int value)
{
    bool was_active = state->active;
    switch (code) {
    case KEY_LEFTALT:
    case KEY_RIGHTALT:
        if (!value) {
            // Releasing the Alt that started the combination ends it.
            if (state->active && code == state->alt_use)
                state->active = false;
            state->alt = KEY_RESERVED;
        } else if (value != 2) {
            state->alt = code;
            state->need_reinject = false;
        }
        break;
    case KEY_LEFTSHIFT:
    case KEY_RIGHTSHIFT:
        if (!value)
            state->shift = KEY_RESERVED;
        else if (value != 2)
            state->shift = code;
        if (state->active)
            state->shift_use = state->shift;
        break;
    case KEY_SYSRQ:
        if (value == 1 && state->alt != KEY_RESERVED) {
            state->active = true;
            state->alt_use = state->alt;
            state->shift_use = state->shift;
            // Alt+SysRq goes to the others afterwards unless a command key comes.
            state->need_reinject = true;
        }
        // The device forgets SysRq is down, so that its release is never sent.
        if (state->active)
            __clear_bit(KEY_SYSRQ, state->handle.dev->key);
        break;
    default:
        if (state->active && value && value != 2) {
            u8 c = code < SYSRQ_XLATE_SIZE ? sysrq_xlate[code] : 0;
            state->need_reinject = false;
            if (state->shift_use != KEY_RESERVED && c >= 'a' && c <= 'z')
                c = u8(c - 'a' + 'A');
            __handle_sysrq(c, true);
        }
        break;
    }

    bool suppress = state->active;
    if (code >= SYSRQ_KEY_CNT)
        return suppress;
    if (!state->active) {
        if (state->reset_seq_version != READ_ONCE(sysrq_reset_seq_version))
            sysrq_parse_reset_sequence(state);
        // Keys held when the combination starts keep their releases.
        if (value)
            __set_bit(code, state->key_down);
        else
            __clear_bit(code, state->key_down);
        if (was_active)
            schedule_work(&state->reinject_work);
        sysrq_detect_reset_sequence(state, code, value);
    } else if (value == 0 && test_bit(code, state->key_down)) {
        __clear_bit(code, state->key_down);
        suppress = false;
    }
    return suppress;
}

static bool sysrq_filter(input_handle *handle, unsigned type, unsigned code, int value)
{
    sysrq_state *state = static_cast<sysrq_state *>(handle->private_);
    if (READ_ONCE(state->reinjecting))
        return false;
    switch (type) {
    case INPUT_TYPE_SYNC:
        return false;
    case INPUT_TYPE_KEY:
        return sysrq_handle_keypress(state, code, value);
    default:
        return state->active;
    }
}

static int sysrq_connect(input_handler *handler, input_dev *dev, const input_id_entry *)
{
    auto *sysrq = static_cast<sysrq_state *>(kzalloc(sizeof(sysrq_state), GFP_KERNEL));
    if (!sysrq)
        return -ENOMEM;
    INIT_WORK(&sysrq->reinject_work, sysrq_reinject_alt_sysrq);
    sysrq->handle.dev = dev;
    sysrq->handle.handler = handler;
    sysrq->handle.name = "sysrq";
    sysrq->handle.private_ = sysrq;
    timer_setup(&sysrq->keyreset_timer, sysrq_do_reset, 0);
    int error = input_register_handle(&sysrq->handle);
    if (error) {
        pr_err("Failed to register input sysrq handler, error %d\n", error);
        kfree(sysrq);
        return error;
    }
    error = input_open_device(&sysrq->handle);
    if (error) {
        pr_err("Failed to open input device, error %d\n", error);
        input_unregister_handle(&sysrq->handle);
        kfree(sysrq);
        return error;
    }
    return 0;
}

static void sysrq_disconnect(input_handle *handle)
{
    sysrq_state *sysrq = static_cast<sysrq_state *>(handle->private_);
    input_close_device(handle);
    cancel_work_sync(&sysrq->reinject_work);
    timer_delete_sync(&sysrq->keyreset_timer);
    input_unregister_handle(handle);
    kfree(sysrq);
}

// Every device with key events and a left Alt key.
static constexpr input_id_entry make_sysrq_id()
{
    input_id_entry e = {};
    e.flags = INPUT_MATCH_EVBIT | INPUT_MATCH_KEYBIT;
    e.evbit[INPUT_TYPE_KEY / 32] = 1ul << (INPUT_TYPE_KEY % 32);
    e.keybit[KEY_LEFTALT / 32] = 1ul << (KEY_LEFTALT % 32);
    return e;
}
static constinit const input_id_entry sysrq_ids[2] = {make_sysrq_id(), {}};

static constinit input_handler sysrq_handler = {};
static constinit bool sysrq_handler_registered = false;

bool sysrq_filter_registered() { return READ_ONCE(sysrq_handler_registered); }

// The reset sequence of the device tree: keys up to the first 0 or code above 767, at most 20.
static void sysrq_of_get_keyreset_config()
{
    device_node *np = of_find_node_by_path("/chosen/vorel,sysrq-reset-seq");
    if (!np)
        return;
    sysrq_reset_seq_len = 0;
    u32 key;
    for (u32 i = 0; i < SYSRQ_KEY_RESET_MAX; i++) {
        if (of_property_read_u32_index(np, "keyset", i, &key))
            break;
        if (key == KEY_RESERVED || key >= SYSRQ_KEY_CNT)
            break;
        sysrq_reset_seq[sysrq_reset_seq_len++] = u16(key);
    }
    u32 ms;
    if (!of_property_read_u32(np, "timeout-ms", &ms))
        sysrq_reset_downtime_ms = int(ms);
    of_node_put(np);
}

static void sysrq_register_handler()
{
    if (sysrq_handler_registered)
        return;
    sysrq_of_get_keyreset_config();
    sysrq_handler.filter = sysrq_filter;
    sysrq_handler.connect = sysrq_connect;
    sysrq_handler.disconnect = sysrq_disconnect;
    sysrq_handler.name = "sysrq";
    sysrq_handler.id_table = sysrq_ids;
    int error = input_register_handler(&sysrq_handler);
    if (error)
        pr_err("Failed to register input handler, error %d", error);
    else
        WRITE_ONCE(sysrq_handler_registered, true);
}

static void sysrq_unregister_handler()
{
    if (sysrq_handler_registered) {
        WRITE_ONCE(sysrq_handler_registered, false);
        input_unregister_handler(&sysrq_handler);
    }
}

// Writers of the sysctl switch the filter one at a time.
static DEFINE_MUTEX(sysrq_toggle_mutex);

int sysrq_toggle_support(int enable_mask)
{
    mutex_guard guard(sysrq_toggle_mutex);
    bool was_enabled = sysrq_on();
    sysrq_enabled = enable_mask;
    if (was_enabled != sysrq_on()) {
        if (sysrq_on())
            sysrq_register_handler();
        else
            sysrq_unregister_handler();
    }
    return 0;
}

// ---- Parameters -----------------------------------------------------------------------------

// One element of "sysrq.reset_seq": a key code below 768; every stored value makes the
// keyboards rebuild their reset set.
static int sysrq_reset_seq_param_set(const char *buffer, const kernel_param *kp)
{
    unsigned long val;
    int error = kstrtoul(buffer, 0, &val);
    if (error < 0)
        return error;
    if (val >= SYSRQ_KEY_CNT)
        return -EINVAL;
    *static_cast<u16 *>(kp->target) = u16(val);
    sysrq_reset_seq_version++;
    return 0;
}
static const kernel_param_ops param_ops_sysrq_reset_seq = {
    .flags = 0, .set = sysrq_reset_seq_param_set, .get = param_get_ushort, .free = nullptr};
static constinit kparam_array sysrq_reset_seq_arr = {SYSRQ_KEY_RESET_MAX, sizeof(u16), &sysrq_reset_seq_len,
                                                     &param_ops_sysrq_reset_seq, sysrq_reset_seq};

// The whole list is checked before any of it is stored: a refused list leaves the sequence
// as it was (the array setter would have stored the values before the bad one, and its count).
static int sysrq_reset_seq_array_set(const char *val, const kernel_param *kp)
{
    if (!val)
        return -EINVAL;
    unsigned n = 0;
    const char *p = val;
    while (true) {
        char word[24];
        size_t len = strcspn(p, ",");
        if (len == 0 || len >= sizeof(word) || ++n > SYSRQ_KEY_RESET_MAX)
            return -EINVAL;
        memcpy(word, p, len);
        word[len] = 0;
        unsigned long code;
        if (kstrtoul(word, 0, &code) < 0 || code >= SYSRQ_KEY_CNT)
            return -EINVAL;
        if (p[len] != ',')
            break;
        p += len + 1;
    }
    return param_array_ops.set(val, kp);
}
static int sysrq_reset_seq_array_get(char *buffer, const kernel_param *kp) { return param_array_ops.get(buffer, kp); }
static const kernel_param_ops param_ops_sysrq_reset_seq_array = {
    .flags = 0, .set = sysrq_reset_seq_array_set, .get = sysrq_reset_seq_array_get, .free = nullptr};
module_param_cb("sysrq.", reset_seq, &param_ops_sysrq_reset_seq_array, &sysrq_reset_seq_arr, 0644);
module_param_named("sysrq.", sysrq_downtime_ms, sysrq_reset_downtime_ms, int, 0644);

// ---- The sysctl and start-up ----------------------------------------------------------------

static int sysrq_sysctl_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int tmp = sysrq_mask();
    ctl_table t = *table;
    t.data = &tmp;
    int ret = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    sysrq_toggle_support(tmp);
    return 0;
}

static const ctl_table sysrq_sysctl_table[] = {
    {.procname = "sysrq",
     .data = nullptr,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = sysrq_sysctl_handler,
     .poll = nullptr,
     .extra1 = nullptr,
     .extra2 = nullptr},
};

int init_sysrq_sysctl()
{
    register_sysctl_init("kernel", sysrq_sysctl_table);
    return 0;
}
subsys_initcall(init_sysrq_sysctl);

int sysrq_init()
{
    if (!proc_create("sysrq-trigger", S_IFREG | 0200, nullptr, &sysrq_trigger_proc_ops))
        pr_err("Failed to register proc interface\n");
    if (sysrq_on())
        sysrq_register_handler();
    return 0;
}
device_initcall(sysrq_init);

} // namespace vorel
