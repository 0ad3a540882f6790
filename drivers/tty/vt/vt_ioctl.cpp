// The ioctls of the virtual consoles' tty (keyboard, console mode, sound, fonts, palettes,
// character maps and the VT family), the switching protocol with process-controlled consoles
// (release and acquire signals), the VT event queue and the secure-attention work; and the
// console callback, which does in process context what the keyboard asks for in interrupt
// context (switching, scrolling, unblanking), with the blanking of the foreground console.
#include <vorel/capability.h>
#include <vorel/console.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/keyboard.h>
#include <vorel/list.h>
#include <vorel/moduleparam.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/timer.h>
#include <vorel/tty.h>
#include <vorel/tty_ldisc.h>
#include <vorel/tty_port.h>
#include <vorel/uaccess.h>
#include <vorel/vt.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

#include "vt_internal.h"

#include <uapi/vorel/kd.h>

namespace vorel {

// Serves the ioctls of a virtual console and carries out console switches, blanking and scrolling.
// Requests that may come from interrupt context are only recorded in static variables;
// console_callback later acts on them under the console lock. A switch goes from set_console
// through the callback to change_console, which either finishes it in complete_change_console or
// signals the controlling process and waits for its VTIOC_RELEASE_DISPLAY. Switches and blanking
// post events that wake sleepers in vt_waitactive and VTIOC_WAIT_EVENT. vt_ioctl tries vt_k_ioctl
// first and handles what that one declines.
constinit bool vt_switch_locked = false;
constinit bool vt_switch_disabled = false;

// ---- Events --------------------------------------------------------------------------------

namespace {

// Lives on the sleeping caller's stack and is linked into vt_events while it waits. On entry
// event.event is the mask of wanted events; vt_event_post overwrites it with the one that fired.
struct vt_event_waiter {
    list_head list;
    vt_event event;
    bool done;
};

constinit spinlock_t vt_event_lock = {};
constinit LIST_HEAD(vt_events);
constinit DECLARE_WAIT_QUEUE_HEAD(vt_event_waitqueue);

void vt_event_wait_enqueue(vt_event_waiter *w)
{
    INIT_LIST_HEAD(&w->list);
    w->done = false;
    unsigned long flags;
    spin_lock_irqsave(&vt_event_lock, flags);
    list_add(&w->list, &vt_events);
    spin_unlock_irqrestore(&vt_event_lock, flags);
}

void vt_event_wait_dequeue(vt_event_waiter *w)
{
    // Taking the lock here means no poster can still be writing to the waiter when its stack frame
    // goes away, so each enqueue must be matched by a dequeue before returning.
    unsigned long flags;
    spin_lock_irqsave(&vt_event_lock, flags);
    list_del(&w->list);
    spin_unlock_irqrestore(&vt_event_lock, flags);
}

// Queues w and sleeps until an event of its mask arrives; false when a signal came first.
bool vt_event_wait(vt_event_waiter *w)
{
    vt_event_wait_enqueue(w);
    wait_event_interruptible(vt_event_waitqueue, __atomic_load_n(&w->done, __ATOMIC_ACQUIRE));
    vt_event_wait_dequeue(w);
    // Read after the dequeue, so an event that came in together with a signal still counts as
    // received.
    return w->done;
}

} // namespace

void vt_event_post(unsigned event, unsigned old, unsigned new_console)
{
    bool wake = false;
    unsigned long flags;
    spin_lock_irqsave(&vt_event_lock, flags);
    for (vt_event_waiter *w : list_entries(&vt_events, &vt_event_waiter::list)) {
        if (!(w->event.event & event))
            continue;
        w->event.event = event;
        // Console numbers are reported from 1: a switch from index 0 to index 2 gives oldev 1 and
        // newev 3.
        w->event.oldev = old + 1;
        w->event.newev = new_console + 1;
        // The release store comes after the event fields, so a sleeper that sees done through its
        // acquire load also sees the numbers.
        __atomic_store_n(&w->done, true, __ATOMIC_RELEASE);
        wake = true;
    }
    spin_unlock_irqrestore(&vt_event_lock, flags);
    if (wake)
        wake_up_interruptible(&vt_event_waitqueue);
}

int vt_waitactive(unsigned n)
{
    vt_event_waiter w;
    do {
        // Set again on each round, because a posted event replaces the mask.
        w.event.event = VT_EVENT_SWITCH;
        vt_event_wait_enqueue(&w);
        // Checked after queueing: a switch that happens just before this test is seen here, and
        // one just after it sets done. Testing first could miss the switch and sleep on. Here n
        // counts from 1 while foreground_console counts from 0.
        if (n == foreground_console + 1) {
            vt_event_wait_dequeue(&w);
            return 0;
        }
        wait_event_interruptible(vt_event_waitqueue, __atomic_load_n(&w.done, __ATOMIC_ACQUIRE));
        vt_event_wait_dequeue(&w);
        if (!w.done)
            return -EINTR;
    } while (w.event.newev != n);
    return 0;
}

// ---- Blanking and the console callback -------------------------------------------------------

namespace {

// What the single blank timer is waiting for: nothing, the first blanking after idle time, or the
// deeper level that follows once the screen is already blanked.
enum { BLANK_OFF = 0, BLANK_NORMAL_WAIT = 1, BLANK_VESA_WAIT = 2 };
constinit int blankinterval = 0;
constinit int blank_phase = BLANK_OFF;
constinit int vesa_level = 0;
constinit unsigned long powerdown_interval = 0;
// blank_expired and poke_pending are requests left for console_callback. poke_ignored is set by an
// explicit blank request and keeps key presses from lighting the screen until an unblank call
// clears it.
constinit bool blank_expired = false, poke_pending = false, poke_ignored = false;
// Index of the console asked for, or -1 for none. There is one slot, so a newer request replaces
// one not yet handled.
constinit int pending_console = -1;
constinit int scroll_delta = 0;
constinit timer_list blank_timer = {};

void console_callback(work_item *);
constinit DECLARE_WORK(console_work, console_callback);

void blank_timer_fn(timer_list *)
{
    // The timer callback cannot take the sleeping console lock, so the blanking itself is left to
    // the work item.
    blank_expired = true;
    schedule_console_callback();
}

void arm_blank_timer(unsigned long delay)
{
    // The timer is set up on first use; a null function also tells stop_blank_timer that there is
    // nothing to delete.
    if (!blank_timer.function)
        timer_setup(&blank_timer, blank_timer_fn, 0);
    mod_timer(&blank_timer, jiffies + delay);
}

void stop_blank_timer()
{
    if (blank_timer.function)
        timer_delete(&blank_timer);
    // An expiry that was noted but not yet handled is dropped too, or the screen would blank right
    // after the activity that stopped the timer.
    blank_expired = false;
}

} // namespace

// Idle time in seconds, with 0 turning automatic blanking off; mode 0444 makes it readable but not
// writable through sysfs.
module_param_named("", consoleblank, blankinterval, int, 0444);

// Zero while the screen is lit, otherwise the index of the blanked foreground console plus one, so
// that console 0 can be told from not blanked.
constinit int blanked_console = 0;

void schedule_console_callback() { schedule_work(&console_work); }

void do_blank_screen(bool entering_graphics)
{
    vc_data *vc = vc_cons[foreground_console].d;
    if (!vc)
        return;
    if (blanked_console) {
        // Second stage: the screen was blanked earlier at level 1 and the power-down timer has now
        // expired, so the chosen level is applied. In any other phase a repeated call does
        // nothing.
        if (blank_phase == BLANK_VESA_WAIT) {
            blank_phase = BLANK_OFF;
            vc->sw->con_blank(vc, vesa_level + 1, false);
        }
        return;
    }
    if (entering_graphics) {
        hide_cursor(vc);
        save_screen(vc);
        vc->sw->con_blank(vc, 1, true);
        blanked_console = int(foreground_console) + 1;
        blank_phase = BLANK_OFF;
        set_origin(vc);
        return;
    }
    blank_phase = BLANK_OFF;
    // A graphics console's picture belongs to its program, so it is only recorded as blanked and
    // the back end is not called.
    if (vc->mode != TEXT_MODE) {
        blanked_console = int(foreground_console) + 1;
        return;
    }
    hide_cursor(vc);
    stop_blank_timer();
    save_screen(vc);
    // With vesa_level 2 and no power-down interval the back end gets 3 at once. With an interval
    // it gets 1 now, and 3 from the branch above when the timer armed below expires.
    bool r = vc->sw->con_blank(vc, powerdown_interval ? 1 : vesa_level + 1, false);
    blanked_console = int(foreground_console) + 1;
    // A true result means the back end needs the origin set again after blanking.
    if (r)
        set_origin(vc);
    if (powerdown_interval && vesa_level) {
        blank_phase = BLANK_VESA_WAIT;
        arm_blank_timer(powerdown_interval);
    }
    vt_event_post(VT_EVENT_BLANK, vc->num, vc->num);
}

void do_unblank_screen(bool leaving_graphics)
{
    // Cleared even when the screen is not blanked, so any explicit unblank ends the state in which
    // pokes are ignored.
    poke_ignored = false;
    if (!blanked_console)
        return;
    vc_data *vc = vc_cons[foreground_console].d;
    if (!vc) {
        pr_warn("unblank_screen: tty %d not allocated ??\n", int(foreground_console) + 1);
        return;
    }
    // Leaves blanked_console set: a graphics console stays marked as blanked until it returns to
    // text mode and this is called again.
    if (vc->mode != TEXT_MODE)
        return;
    if (blankinterval) {
        arm_blank_timer(unsigned(blankinterval) * 1000ul * HZ / 1000);
        blank_phase = BLANK_NORMAL_WAIT;
    }
    blanked_console = 0;
    // True means the back end could not bring the picture back itself, so the screen is redrawn
    // from the console's buffer.
    if (vc->sw->con_blank(vc, 0, leaving_graphics))
        update_screen(vc);
    set_palette(vc);
    set_cursor(vc);
    vt_event_post(VT_EVENT_UNBLANK, vc->num, vc->num);
    notify_update(vc);
}

void unblank_screen() { do_unblank_screen(false); }

void vt_set_blank_interval(int seconds) { blankinterval = seconds; }
void vt_set_powerdown_interval(unsigned long ticks) { powerdown_interval = ticks; }

void poke_blanked_console()
{
    // The idle timer is stopped before the early return, so it also stays off while a graphics
    // console is in front.
    stop_blank_timer();
    vc_data *vc = vc_cons[foreground_console].d;
    if (poke_ignored || !vc || vc->mode == GRAPHICS_MODE)
        return;
    if (blanked_console) {
        unblank_screen();
    } else if (blankinterval) {
        arm_blank_timer(unsigned(blankinterval) * 1000ul * HZ / 1000);
        blank_phase = BLANK_NORMAL_WAIT;
    }
}

int vt_pending_console() { return __atomic_load_n(&pending_console, __ATOMIC_RELAXED); }

void vt_poke_from_keyboard()
{
    poke_pending = true;
    schedule_console_callback();
}

void vt_scrollback()
{
    vc_data *vc = vc_cons[foreground_console].d;
    // Back is negative and forward positive, by half a screen: 25 rows give 12 lines. Requests add
    // up until the callback runs, so opposite ones cancel out.
    scroll_delta -= vc ? int(vc->rows / 2) : 0;
    schedule_console_callback();
}

void vt_scrollfront(int lines)
{
    vc_data *vc = vc_cons[foreground_console].d;
    if (!lines && vc)
        lines = int(vc->rows / 2);
    scroll_delta += lines;
    schedule_console_callback();
}

int set_console(unsigned n)
{
    vc_data *vc = vc_cons[foreground_console].d;
    // Refuses at once what would fail later: an unallocated target, locked switching, or an
    // automatically switched graphics console in front, which has no process that could release
    // the display.
    if (!vc_cons_allocated(n) || vt_switch_locked ||
        (vc && vc->switch_mode == VT_AUTO && vc->mode == GRAPHICS_MODE))
        return -EINVAL;
    __atomic_store_n(&pending_console, int(n), __ATOMIC_RELAXED);
    schedule_console_callback();
    return 0;
}

namespace {

void console_callback(work_item *)
{
    console_lock();
    // Fetched and cleared in one step, so a request made while this one is being handled is kept
    // for the next run.
    int want = __atomic_exchange_n(&pending_console, -1, __ATOMIC_RELAXED);
    if (want >= 0 && unsigned(want) != foreground_console && vc_cons_allocated(unsigned(want))) {
        if (vc_data *fg = vc_cons[foreground_console].d)
            hide_cursor(fg);
        change_console(vc_cons[want].d);
    }
    // Handled before blank_expired: a poke clears a pending expiry, so a key pressed as the timer
    // runs out keeps the screen lit.
    if (poke_pending) {
        poke_pending = false;
        poke_blanked_console();
    }
    // Read again, since the switch above may have changed the foreground console.
    vc_data *fg = vc_cons[foreground_console].d;
    if (scroll_delta) {
        // The selection is tied to screen positions, which no longer hold once the view scrolls.
        clear_selection();
        if (fg && fg->mode == TEXT_MODE && fg->sw->con_scrolldelta)
            fg->sw->con_scrolldelta(fg, scroll_delta);
        scroll_delta = 0;
    }
    if (blank_expired) {
        do_blank_screen(false);
        blank_expired = false;
    }
    if (fg)
        notify_update(fg);
    console_unlock();
}

} // namespace

static constinit int kmsg_target = 0;

int vt_kmsg_redirect(int n)
{
    // -1 only reads the target; any other value replaces it and returns the previous one. The
    // ioctl passes a byte, so user space cannot store -1 by accident.
    if (n == -1)
        return __atomic_load_n(&kmsg_target, __ATOMIC_RELAXED);
    return __atomic_exchange_n(&kmsg_target, n, __ATOMIC_RELAXED);
}

int tiocvorel(tty_struct *tty, u8 *p)
{
    tty_struct *ctty = get_current_tty();
    bool own = ctty == tty;
    tty_kref_put(ctty);
    // A caller on its own controlling terminal needs no privilege here; individual subcodes below
    // ask for it again.
    if (!own && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    u8 sub;
    if (copy_from_user(&sub, p, 1))
        return -EFAULT;
    auto put_byte = [p](u8 v) { return copy_to_user(p, &v, 1) ? -EFAULT : 0; };
    auto *vc = static_cast<vc_data *>(tty->driver_data);
    u8 arg;
    switch (sub) {
    case 2: return set_selection_user(reinterpret_cast<const tiocvorel_selection *>(p + 1), tty);
    case 3:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        return paste_selection(tty);
    case 4:
        console_lock();
        unblank_screen();
        console_unlock();
        return 0;
    case 5:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        return sel_loadlut(p + 4);
    case 6: return put_byte(vt_get_shift_state());
    case 7: {
        console_lock();
        vc_data *fg = vc_cons[foreground_console].d;
        u8 m = fg ? fg->mouse_report_mode : 0;
        console_unlock();
        return put_byte(m);
    }
    case 10:
        if (copy_from_user(&arg, p + 1, 1))
            return -EFAULT;
        // Levels 0 to 3 are kept and anything larger becomes 0, so the level + 1 given to
        // con_blank stays within 1 to 4.
        vesa_level = arg < 4 ? arg : 0;
        return 0;
    case 11:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (copy_from_user(&arg, p + 1, 1))
            return -EFAULT;
        vt_kmsg_redirect(arg);
        return 0;
    case 12: return int(foreground_console);
    case 13: {
        s32 lines;
        if (copy_from_user(&lines, p + 4, 4))
            return -EFAULT;
        vt_scrollfront(lines);
        return 0;
    }
    case 14:
        console_lock();
        // Set before blanking, so that key presses do not light the screen again; it takes an
        // explicit unblank, such as subcode 4.
        poke_ignored = true;
        do_blank_screen(false);
        console_unlock();
        return 0;
    case 15: return blanked_console;
    case 17: return put_byte(u8(vt_kmsg_redirect(-1)));
    case 18: return vc && vc->bracketed_paste ? 1 : 0;
    default: return -EINVAL;
    }
}

int vt_vesa_level() { return vesa_level; }

void vt_blank_boot()
{
    if (blankinterval) {
        blank_phase = BLANK_NORMAL_WAIT;
        arm_blank_timer(unsigned(blankinterval) * 1000ul * HZ / 1000);
    }
}

// ---- Switching -------------------------------------------------------------------------------

void reset_vc(vc_data *vc)
{
    vc->mode = TEXT_MODE;
    vt_reset_unicode(vc->num);
    vc->switch_mode = 0;
    vc->switch_relsig = 0;
    vc->switch_acqsig = 0;
    // The console holds a reference to its controlling process's pid. It is dropped here and the
    // pointer cleared, so that vt_send_signal then reports failure instead of using it.
    put_pid(vc->switch_pid);
    vc->switch_pid = nullptr;
    vc->new_vt = -1;
    reset_palette(vc);
}

static bool vt_send_signal(vc_data *vc, int sig)
{
    // False both when no process is recorded and when the signal could not be sent; callers take
    // either to mean that the controlling process is gone.
    return vc->switch_pid && kill_pid(vc->switch_pid, sig, 1) == 0;
}

void complete_change_console(vc_data *vc)
{
    if (!vc || vc->num == foreground_console)
        return;
    previous_console = foreground_console;
    unsigned old_num = foreground_console;
    // Read before the redraw, while the old console is still in front, since the mode comparisons
    // below need it.
    u8 old_mode = vc_cons[old_num].d ? vc_cons[old_num].d->mode : TEXT_MODE;
    redraw_screen(vc, true);
    // Comes before the acquire signal: once signalled, the process may start drawing at once, and
    // must not have the screen blanked or restored beneath it.
    if (old_mode != vc->mode) {
        if (vc->mode == TEXT_MODE)
            do_unblank_screen(true);
        else
            do_blank_screen(true);
    }
    if (vc->switch_mode == VT_PROCESS) {
        if (!vt_send_signal(vc, vc->switch_acqsig)) {
            // The new console's owner is gone, so the console falls back to text mode and the
            // modes are compared again. Going from one graphics console to another skips the block
            // above, but after this reset the mode is text and the screen is unblanked.
            reset_vc(vc);
            if (old_mode != vc->mode) {
                if (vc->mode == TEXT_MODE)
                    do_unblank_screen(true);
                else
                    do_blank_screen(true);
            }
        }
    }
    vt_event_post(VT_EVENT_SWITCH, old_num, vc->num);
}

void change_console(vc_data *new_vc)
{
    if (!new_vc || new_vc->num == foreground_console || vt_switch_locked)
        return;
    vc_data *vc = vc_cons[foreground_console].d;
    if (vc && vc->switch_mode == VT_PROCESS) {
        // The target is stored before the signal goes out, because the process may answer with
        // VTIOC_RELEASE_DISPLAY straight away. When the signal is sent, the switch stays
        // unfinished until that answer.
        vc->new_vt = new_vc->num;
        if (vt_send_signal(vc, vc->switch_relsig))
            return;
        // The controlling process is gone: back to automatic switching.
        reset_vc(vc);
    }
    // A process-controlled console whose owner had died was just put back in text mode, so it
    // passes; an automatically switched graphics console keeps the display.
    if (vc && vc->mode == GRAPHICS_MODE)
        return;
    complete_change_console(new_vc);
}

void pm_set_vt_switch(bool allow)
{
    console_lock();
    vt_switch_disabled = !allow;
    console_unlock();
}

int vt_move_to_console(unsigned console, bool alloc)
{
    console_lock();
    if (vt_switch_disabled) {
        console_unlock();
        return 0;
    }
    int prev = int(foreground_console);
    if (alloc && vc_allocate(console)) {
        console_unlock();
        return -ENOSPC;
    }
    if (set_console(console)) {
        console_unlock();
        return -EIO;
    }
    console_unlock();
    // The wait is outside the console lock, because console_callback needs that lock to carry out
    // the switch. The + 1 converts the index to the number vt_waitactive expects.
    if (vt_waitactive(console + 1))
        return -EINTR;
    return prev;
}

void vc_SAK(work_item *work)
{
    vc *vcp = container_of(work, vc, sak_work);
    console_lock();
    vc_data *d = vcp->d;
    if (d) {
        tty_struct *tty = d->port.tty;
        if (tty)
            __do_SAK(tty);
        // Done even when no tty is attached, so the console ends up in text mode with no
        // controlling process.
        reset_vc(d);
    }
    console_unlock();
}

// ---- Allocation and release ------------------------------------------------------------------

static bool vt_in_use(unsigned i)
{
    const vc_data *vc = vc_cons[i].d;
    // An allocated console has one reference of its own; a count above one means something else,
    // such as an open tty, holds it too.
    return vc && refcount_read(&vc->port.kref) > 1;
}

static bool vt_busy(unsigned i)
{
    return vt_in_use(i) || i == foreground_console || vc_is_sel(vc_cons[i].d);
}

static int vt_disallocate(unsigned n)
{
    vc_data *vc = nullptr;
    console_lock();
    int ret = 0;
    // Console 0 is never freed: when it is not busy the call returns 0 without doing anything.
    if (vt_busy(n))
        ret = -EBUSY;
    else if (n)
        vc = vc_deallocate(n);
    console_unlock();
    // The reference is dropped after the console lock is released, so whatever the last put runs
    // does not run under it.
    if (vc)
        tty_port_put(&vc->port);
    return ret;
}

int vt_disallocate_all()
{
    // The freed consoles are gathered during one hold of the lock and released afterwards. Busy
    // ones are skipped without an error, and index 0 is left out.
    vc_data *freed[MAX_CONSOLES] = {};
    console_lock();
    for (unsigned i = 1; i < MAX_CONSOLES; i++)
        if (!vt_busy(i))
            freed[i] = vc_deallocate(i);
    console_unlock();
    for (vc_data *vc : freed)
        if (vc)
            tty_port_put(&vc->port);
    return 0;
}

// ---- Fonts and palettes ----------------------------------------------------------------------

constexpr unsigned FONT_MAX_DATA = VC_MAX_SCREEN_BYTES; // 0x400000 bytes of glyph data at most

static int con_font_get(vc_data *vc, console_font_op *op, unsigned vpitch)
{
    u8 *buf = nullptr;
    if (op->data) {
        // The font's size is unknown until the back end has answered, so the buffer takes the
        // maximum. It is zeroed so that glyph bytes the back end leaves unwritten reach user space
        // as zeros.
        buf = static_cast<u8 *>(kzalloc(FONT_MAX_DATA, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
    }
    console_font font = {0, 0, 0, buf};
    int rc;
    console_lock();
    if (vc->mode != TEXT_MODE)
        rc = -EINVAL;
    else if (!vc->sw->con_font_get)
        rc = -ENOSYS;
    else
        rc = vc->sw->con_font_get(vc, &font, vpitch);
    console_unlock();
    if (rc)
        goto out;
    // The caller's fields state how much it has room for. The glyph count matters only when data
    // is wanted, so a call with null data can ask for the dimensions.
    if ((op->data && font.charcount > op->charcount) || font.width > op->width || font.height > op->height) {
        rc = -ENOSPC;
        goto out;
    }
    op->height = font.height;
    op->width = font.width;
    op->charcount = font.charcount;
    if (op->data) {
        // Glyphs are vpitch rows apart whatever their height: 8 pixels wide, pitch 32 and 256
        // glyphs make 1 * 32 * 256 = 8192 bytes.
        size_t size = size_t(vc_font_pitch(&font)) * vpitch * font.charcount;
        if (size > FONT_MAX_DATA || copy_to_user(op->data, buf, size))
            rc = -EFAULT;
    }
out:
    kfree(buf);
    return rc;
}

static int con_font_set(vc_data *vc, const console_font_op *op, unsigned vpitch)
{
    if (!op->data)
        return -EINVAL;
    // A glyph taller than the pitch would run into the next one, so the plain set operation, with
    // its pitch of 32, takes heights up to 32; the tall one passes the height itself and reaches
    // 128.
    if (op->charcount > 512 || op->width < 1 || op->width > 64 || op->height < 1 || op->height > 128 ||
        vpitch < op->height)
        return -EINVAL;
    size_t size = size_t(op->charcount) * ((op->width + 7) / 8) * vpitch;
    if (size > FONT_MAX_DATA)
        return -ENOSPC;
    // A font of zero glyphs has size 0, and one byte is allocated so that the pointer is still
    // valid.
    u8 *buf = static_cast<u8 *>(kmalloc(size ? size : 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    if (copy_from_user(buf, op->data, size)) {
        kfree(buf);
        return -EFAULT;
    }
    console_font font = {op->width, op->height, op->charcount, buf};
    int rc;
    console_lock();
    if (vc->mode != TEXT_MODE)
        rc = -EINVAL;
    else if (!vc->sw->con_font_set)
        rc = -ENOSYS;
    else
        rc = vc->sw->con_font_set(vc, &font, vpitch, op->flags);
    console_unlock();
    kfree(buf);
    return rc;
}

static int con_font_default(vc_data *vc, console_font_op *op)
{
    char name[32] = {};
    if (op->data) {
        // One byte less than the array is offered, and the last byte is then set to zero, so a
        // longer name is cut to 31 characters and stays terminated.
        long n = strncpy_from_user(name, reinterpret_cast<const char *>(op->data), sizeof name - 1);
        if (n < 0)
            return -EFAULT;
        name[sizeof name - 1] = 0;
    }
    console_font font = {op->width, op->height, 0, nullptr};
    int rc;
    console_lock();
    if (vc->mode != TEXT_MODE)
        rc = -EINVAL;
    else if (!vc->sw->con_font_default)
        rc = -ENOSYS;
    else {
        clear_selection();
        rc = vc->sw->con_font_default(vc, &font, op->data ? name : nullptr);
    }
    console_unlock();
    if (!rc) {
        // The caller gets back the dimensions of the font the back end chose.
        op->width = font.width;
        op->height = font.height;
    }
    return rc;
}

int con_font_op(vc_data *vc, console_font_op *op)
{
    switch (op->op) {
    case KD_FONT_OP_SET: return con_font_set(vc, op, 32);
    case KD_FONT_OP_SET_TALL: return con_font_set(vc, op, op->height);
    case KD_FONT_OP_GET: return con_font_get(vc, op, 32);
    case KD_FONT_OP_GET_TALL:
        // Here the caller's height is used as the glyph pitch, so it is bounded before it goes
        // into the size calculation.
        if (op->height > 128)
            return -EINVAL;
        return con_font_get(vc, op, op->height);
    case KD_FONT_OP_SET_DEFAULT: return con_font_default(vc, op);
    case KD_FONT_OP_COPY: return -EINVAL;
    default: return -ENOSYS;
    }
}

static int con_set_cmap(const u8 *user)
{
    u8 colormap[48];
    if (copy_from_user(colormap, user, sizeof colormap))
        return -EFAULT;
    console_lock();
    // 48 bytes are 16 colours of red, green and blue in turn: colour 2 is at bytes 6, 7 and 8.
    for (unsigned i = 0, k = 0; i < 16; i++) {
        default_red[i] = colormap[k++];
        default_grn[i] = colormap[k++];
        default_blu[i] = colormap[k++];
    }
    for (unsigned i = 0; i < MAX_CONSOLES; i++) {
        vc_data *vc = vc_cons[i].d;
        if (!vc)
            continue;
        // The new defaults also replace the palettes of consoles already allocated, including any
        // colours set on a single console.
        for (unsigned j = 0, k = 0; j < 16; j++) {
            vc->palette[k++] = default_red[j];
            vc->palette[k++] = default_grn[j];
            vc->palette[k++] = default_blu[j];
        }
        set_palette(vc);
    }
    console_unlock();
    return 0;
}

static int con_get_cmap(u8 *user)
{
    u8 colormap[48];
    console_lock();
    for (unsigned i = 0, k = 0; i < 16; i++) {
        colormap[k++] = default_red[i];
        colormap[k++] = default_grn[i];
        colormap[k++] = default_blu[i];
    }
    console_unlock();
    return copy_to_user(user, colormap, sizeof colormap) ? -EFAULT : 0;
}

// ---- The dispatcher --------------------------------------------------------------------------

// The user translation table in its 8-bit or 16-bit form, read or set under the console lock.
// Inlined: a function-template instance's symbol name ("get_screen_map<unsigned char>") would
// hold a space, which the symbol table's line format cannot carry.
template <typename T> [[gnu::always_inline]] static inline int get_screen_map(void *up, int (*get)(T *))
{
    T t[E_TABSZ];
    console_lock();
    int ret = get(t);
    console_unlock();
    return ret ? ret : copy_to_user(up, t, sizeof t) ? -EFAULT : 0;
}
template <typename T> [[gnu::always_inline]] static inline int set_screen_map(void *up, int (*set)(const T *))
{
    T t[E_TABSZ];
    // Copied before the lock is taken, so a fault on the user page does not happen with the
    // console lock held.
    if (copy_from_user(t, up, sizeof t))
        return -EFAULT;
    console_lock();
    int ret = set(t);
    console_unlock();
    return ret;
}

static int vt_k_ioctl(tty_struct *tty, unsigned cmd, unsigned long arg, bool perm)
{
    vc_data *vc = static_cast<vc_data *>(tty->driver_data);
    void *up = reinterpret_cast<void *>(arg);
    unsigned console = vc->num;
    int ret;
    switch (cmd) {
    case KDIOC_SOUND:
        if (!perm)
            return -EPERM;
        // arg is a divisor and not a frequency: 1193 gives 1193182 / 1193 = 1000. Zero skips the
        // division and passes 0.
        kd_mksound(arg ? unsigned(1193182 / arg) : 0, 0);
        return 0;
    case KDIOC_TONE: {
        if (!perm)
            return -EPERM;
        // The high half is milliseconds and the low half the divisor: 0x006404a9 means 100 ms and
        // 1193, hence 1000. A duration of zero ticks forces the tone to 0, since zero ticks would
        // set no end to it.
        unsigned ticks = unsigned(msecs_to_jiffies(unsigned((arg >> 16) & 0xffff)));
        unsigned count = unsigned(arg & 0xffff);
        if (count)
            count = 1193182 / count;
        kd_mksound(ticks ? count : 0, ticks);
        return 0;
    }
    case KDIOC_KBD_TYPE: {
        u8 t = KD_KB_101;
        return copy_to_user(up, &t, 1) ? -EFAULT : 0;
    }
    case KDIOC_SET_MODE: {
        if (!perm)
            return -EPERM;
        u8 mode;
        switch (arg) {
        case KD_GRAPHICS: mode = GRAPHICS_MODE; break;
        case KD_TEXT:
        case 2:
        case 3: mode = TEXT_MODE; break;
        default: return -EINVAL;
        }
        console_lock();
        // Setting the current mode again does nothing. On a background console only the mode is
        // stored; complete_change_console compares the modes when the console comes to the front.
        if (vc->mode != mode) {
            vc->mode = mode;
            if (console == foreground_console) {
                if (mode == TEXT_MODE)
                    do_unblank_screen(true);
                else
                    do_blank_screen(true);
            }
        }
        console_unlock();
        return 0;
    }
    case KDIOC_GET_MODE: {
        u32 m = vc->mode;
        return copy_to_user(up, &m, 4) ? -EFAULT : 0;
    }
    case KDIOC_MAP_DISPLAY:
    case KDIOC_UNMAP_DISPLAY: return -EINVAL;
    case KDIOC_SET_KBD_MODE:
        if (!perm)
            return -EPERM;
        ret = vt_do_kdskbmode(console, unsigned(arg));
        // Input queued under the old keyboard mode would be misread under the new one, so it is
        // discarded.
        if (!ret)
            tty_ldisc_flush(tty);
        return ret;
    case KDIOC_GET_KBD_MODE: {
        u32 m = u32(vt_do_kdgkbmode(console));
        return copy_to_user(up, &m, 4) ? -EFAULT : 0;
    }
    case KDIOC_SET_META_MODE: return vt_do_kdskbmeta(console, unsigned(arg));
    case KDIOC_GET_META_MODE: {
        u32 m = u32(vt_do_kdgkbmeta(console));
        return copy_to_user(up, &m, 4) ? -EFAULT : 0;
    }
    case KDIOC_GET_KEYCODE:
    case KDIOC_SET_KEYCODE:
        // Being on one's own terminal is not enough here: without the capability the permission is
        // withdrawn before the request is passed on.
        if (!capable(CAP_SYS_TTY_CONFIG))
            perm = false;
        return vt_do_kbkeycode_ioctl(cmd, up, perm);
    case KDIOC_GET_KEY_ENTRY:
    case KDIOC_SET_KEY_ENTRY: return vt_do_kdsk_ioctl(cmd, up, perm, console);
    case KDIOC_GET_FUNC_STRING:
    case KDIOC_SET_FUNC_STRING: return vt_do_kdgkb_ioctl(cmd, up, perm);
    case KDIOC_GET_DIACRITICS:
    case KDIOC_SET_DIACRITICS:
    case KDIOC_GET_DIACRITICS_UC:
    case KDIOC_SET_DIACRITICS_UC: return vt_do_diacrit(cmd, up, perm);
    case KDIOC_GET_LEDS:
    case KDIOC_SET_LEDS:
    case KDIOC_GET_LED_FLAGS:
    case KDIOC_SET_LED_FLAGS: return vt_do_kdskled(console, cmd, arg, perm);
    case KDIOC_KBD_REPEAT: {
        if (!capable(CAP_SYS_TTY_CONFIG))
            return -EPERM;
        kd_repeat r;
        if (copy_from_user(&r, up, sizeof r))
            return -EFAULT;
        int rates[2] = {r.delay, r.period};
        kbd_rate(rates);
        // The values are read back from the array, so the caller receives whatever kbd_rate left
        // there.
        r.delay = rates[0];
        r.period = rates[1];
        return copy_to_user(up, &r, sizeof r) ? -EFAULT : 0;
    }
    case KDIOC_SIGNAL_ACCEPT:
        if (!perm || !capable(CAP_KILL))
            return -EPERM;
        // Signals run from 1 to 64, and 9 is refused because a process cannot catch it.
        if (arg < 1 || arg > 64 || arg == 9)
            return -EINVAL;
        return vt_set_spawn_target(int(arg));
    default: return -ENOIOCTLCMD;
    }
}

// A switching mode from user space: automatic, or process-controlled with both signals in
// 1..64 (a bad signal would never arrive, so it is refused here).
static bool switch_mode_valid(const vt_switch_mode &m)
{
    if (m.mode == VT_AUTO)
        return true;
    return m.mode == VT_PROCESS && m.relsig >= 1 && m.relsig <= 64 && m.acqsig >= 1 && m.acqsig <= 64;
}

// Stores the mode (frsig always 0) with the caller as the controlling process; console lock held.
static void store_switch_mode(vc_data *vc, const vt_switch_mode &m)
{
    vc->switch_mode = m.mode;
    vc->switch_waitv = m.waitv;
    vc->switch_relsig = m.relsig;
    vc->switch_acqsig = m.acqsig;
    put_pid(vc->switch_pid);
    // Takes a new reference to the caller's pid, after the one held for the previous controlling
    // process was dropped; reset_vc drops this one.
    vc->switch_pid = get_pid(task_pid(current));
}

int vt_ioctl(tty_struct *tty, unsigned cmd, unsigned long arg)
{
    vc_data *vc = static_cast<vc_data *>(tty->driver_data);
    void *up = reinterpret_cast<void *>(arg);
    tty_struct *ctty = get_current_tty();
    // Ordinary changes need the caller to be on this very terminal or to hold the capability. The
    // flag is worked out once and tested by each command that requires it.
    bool perm = ctty == tty || capable(CAP_SYS_TTY_CONFIG);
    tty_kref_put(ctty);

    int ret = vt_k_ioctl(tty, cmd, arg, perm);
    // -ENOIOCTLCMD means that the first dispatcher does not know the command; any other value,
    // errors included, is the final answer.
    if (ret != -ENOIOCTLCMD)
        return ret;

    switch (cmd) {
    case KDIOC_GET_SCREEN_MAP: return get_screen_map<u8>(up, con_get_trans_old);
    case KDIOC_SET_SCREEN_MAP: return perm ? set_screen_map<u8>(up, con_set_trans_old) : -EPERM;
    case KDIOC_GET_UNI_SCREEN_MAP: return get_screen_map<u16>(up, con_get_trans_new);
    case KDIOC_SET_UNI_SCREEN_MAP: return perm ? set_screen_map<u16>(up, con_set_trans_new) : -EPERM;
    case KDIOC_CLEAR_UNIMAP:
        if (!perm)
            return -EPERM;
        console_lock();
        ret = con_clear_unimap(vc);
        console_unlock();
        return ret;
    case KDIOC_GET_COLOR_MAP: return con_get_cmap(static_cast<u8 *>(up));
    case KDIOC_SET_COLOR_MAP:
        if (!perm)
            return -EPERM;
        return con_set_cmap(static_cast<u8 *>(up));
    case TIOCVOREL: return tiocvorel(tty, static_cast<u8 *>(up));
    case KDIOC_FONT_OP: {
        console_font_op op;
        if (copy_from_user(&op, up, sizeof op))
            return -EFAULT;
        // Without permission only the plain read is allowed; the tall read is refused along with
        // the operations that change fonts.
        if (!perm && op.op != KD_FONT_OP_GET)
            return -EPERM;
        ret = con_font_op(vc, &op);
        if (ret)
            return ret;
        return copy_to_user(up, &op, sizeof op) ? -EFAULT : 0;
    }
    default: break;
    }

    switch (cmd) {
    case VTIOC_OPEN_QUERY: {
        s32 i;
        for (i = 0; i < s32(MAX_CONSOLES); i++)
            if (!vt_in_use(unsigned(i)))
                break;
        // i stops at the first console not in use and is reported counting from 1; -1 says that
        // all are taken.
        s32 v = i < s32(MAX_CONSOLES) ? i + 1 : -1;
        return copy_to_user(up, &v, 4) ? -EFAULT : 0;
    }
    case VTIOC_GET_MODE: {
        vt_switch_mode m = {};
        console_lock();
        m.mode = u8(vc->switch_mode);
        m.waitv = vc->switch_waitv;
        m.relsig = s16(vc->switch_relsig);
        m.acqsig = s16(vc->switch_acqsig);
        console_unlock();
        return copy_to_user(up, &m, sizeof m) ? -EFAULT : 0;
    }
    case VTIOC_SET_MODE: {
        if (!perm)
            return -EPERM;
        vt_switch_mode m;
        if (copy_from_user(&m, up, sizeof m))
            return -EFAULT;
        if (!switch_mode_valid(m))
            return -EINVAL;
        console_lock();
        store_switch_mode(vc, m);
        vc->new_vt = -1;
        console_unlock();
        return 0;
    }
    case VTIOC_GET_STATE: {
        vt_state s = {};
        s.active = u16(foreground_console + 1);
        // Bit 0 is always set, and console index i has bit i + 1, so 15 consoles fit in the 16
        // bits. With indexes 0 and 2 in use the result is 1 + 2 + 8 = 11.
        s.state = 1;
        for (unsigned i = 0; i < 15; i++)
            if (vt_in_use(i))
                s.state = u16(s.state | (1u << (i + 1)));
        // The signal field is not written.
        if (copy_to_user(up, &s.active, 2) || copy_to_user(static_cast<u8 *>(up) + 4, &s.state, 2))
            return -EFAULT;
        return 0;
    }
    case VTIOC_SEND_SIGNAL: return -ENOIOCTLCMD;
    case VTIOC_RELEASE_DISPLAY: {
        if (!perm)
            return -EPERM;
        console_lock();
        if (vc->switch_mode != VT_PROCESS) {
            // Only a process-controlled console has a release to answer.
            ret = -EINVAL;
        } else if (vc->new_vt >= 0) {
            unsigned target = unsigned(vc->new_vt);
            // The pending switch is forgotten whatever the answer, so a second release cannot
            // repeat it. An arg of zero refuses the switch, which is a successful call; any other
            // value completes it.
            vc->new_vt = -1;
            ret = 0;
            if (arg) {
                ret = vc_allocate(target);
                if (!ret)
                    complete_change_console(vc_cons[target].d);
            }
        } else {
            // With no switch pending, the one accepted answer is the acknowledgement of having
            // acquired the display.
            ret = arg == VT_ACK_ACQUIRE ? 0 : -EINVAL;
        }
        console_unlock();
        return ret;
    }
    case VTIOC_ACTIVATE: {
        if (!perm)
            return -EPERM;
        if (arg == 0 || arg > MAX_CONSOLES)
            return -ENXIO;
        unsigned n = unsigned(arg - 1) % MAX_CONSOLES;
        console_lock();
        // The target is allocated first, because set_console refuses consoles that are not.
        ret = vc_allocate(n);
        console_unlock();
        if (ret)
            return ret;
        // This only requests the switch: its result is not reported, and a caller that needs to
        // know uses VTIOC_WAIT_ACTIVE.
        set_console(n);
        return 0;
    }
    case VTIOC_SET_ACTIVATE: {
        if (!perm)
            return -EPERM;
        vt_activation a;
        if (copy_from_user(&a, up, sizeof a))
            return -EFAULT;
        if (a.console == 0 || a.console > MAX_CONSOLES)
            return -ENXIO;
        if (!switch_mode_valid(a.mode))
            return -EINVAL;
        unsigned n = (a.console - 1) % MAX_CONSOLES;
        console_lock();
        ret = vc_allocate(n);
        // The mode is stored before the switch is requested, so that the switch already finds the
        // target under the caller's control.
        if (!ret)
            store_switch_mode(vc_cons[n].d, a.mode);
        console_unlock();
        if (ret)
            return ret;
        set_console(n);
        return 0;
    }
    case VTIOC_WAIT_ACTIVE:
        if (!perm)
            return -EPERM;
        if (arg == 0 || arg > MAX_CONSOLES)
            return -ENXIO;
        return vt_waitactive(unsigned(arg));
    case VTIOC_DEALLOCATE:
        if (arg > MAX_CONSOLES)
            return -ENXIO;
        if (arg == 0)
            return vt_disallocate_all();
        return vt_disallocate(unsigned(arg - 1) % MAX_CONSOLES);
    case VTIOC_RESIZE: {
        if (!perm)
            return -EPERM;
        vt_size s;
        if (copy_from_user(&s, up, sizeof s))
            return -EFAULT;
        // The lock is taken afresh for each console. The loop stops at the first failure, and
        // consoles resized before it keep their new size.
        for (unsigned i = 0; i < MAX_CONSOLES; i++) {
            console_lock();
            vc_data *v = vc_cons[i].d;
            ret = v ? __vc_resize(v, s.cols, s.rows, true) : 0;
            console_unlock();
            if (ret)
                return ret;
        }
        return 0;
    }
    case VTIOC_RESIZE_EX: {
        if (!perm)
            return -EPERM;
        vt_size_ex s;
        if (copy_from_user(&s, up, sizeof s))
            return -EFAULT;
        // Without a pixel height from the caller, the current console's scan lines are used to
        // work out the rows.
        unsigned lines = s.pixel_lines ? s.pixel_lines : vc->scan_lines;
        if (s.cell_height) {
            unsigned implied = lines / s.cell_height;
            // Rows may be left at 0 to be derived: 400 lines with 16-line cells give 25. A value
            // that disagrees with the derived one is refused rather than adjusted.
            if (s.rows && s.rows != implied)
                return -EINVAL;
            s.rows = u16(implied);
        }
        if (s.pixel_cols && s.cell_width) {
            unsigned implied = s.pixel_cols / s.cell_width;
            if (s.cols && s.cols != implied)
                return -EINVAL;
            s.cols = u16(implied);
        }
        if (s.cell_height > 32)
            return -EINVAL;
        for (unsigned i = 0; i < MAX_CONSOLES; i++) {
            console_lock();
            vc_data *v = vc_cons[i].d;
            if (!v) {
                console_unlock();
                continue;
            }
            // Both values are changed before the resize, which may depend on them, and are put
            // back if it fails. Consoles handled earlier in the loop keep the new geometry.
            u32 save_lines = v->scan_lines, save_height = v->cell_height;
            if (s.pixel_lines)
                v->scan_lines = s.pixel_lines;
            if (s.cell_height)
                v->cell_height = s.cell_height;
            ret = __vc_resize(v, s.cols, s.rows, true);
            if (ret) {
                v->scan_lines = save_lines;
                v->cell_height = save_height;
                console_unlock();
                return ret;
            }
            console_unlock();
        }
        return 0;
    }
    case VTIOC_LOCK_SWITCH:
        if (!capable(CAP_SYS_TTY_CONFIG))
            return -EPERM;
        vt_switch_locked = true;
        return 0;
    case VTIOC_UNLOCK_SWITCH:
        if (!capable(CAP_SYS_TTY_CONFIG))
            return -EPERM;
        vt_switch_locked = false;
        return 0;
    case VTIOC_GET_HI_FONT_MASK: {
        u16 m = vc->glyph9_mask;
        return copy_to_user(up, &m, 2) ? -EFAULT : 0;
    }
    case VTIOC_WAIT_EVENT: {
        vt_event ev;
        if (copy_from_user(&ev, up, sizeof ev))
            return -EFAULT;
        // Unknown event bits are refused, since no post would match them and the caller could
        // sleep for nothing.
        if (ev.event & ~u32(VT_EVENT_MAX))
            return -EINVAL;
        vt_event_waiter w;
        // The whole request is copied in and out, so fields that vt_event_post does not fill
        // return to the caller as they were given.
        w.event = ev;
        if (!vt_event_wait(&w))
            return -EINTR;
        return copy_to_user(up, &w.event, sizeof w.event) ? -EFAULT : 0;
    }
    case VTIOC_GET_SIZE_CURSOR: {
        vt_size_cursor s;
        // Size and cursor are read under one hold of the lock, so they describe the same moment.
        console_lock();
        s.rows = u16(vc->rows);
        s.cols = u16(vc->cols);
        s.cursor_row = u16(vc->state.y);
        s.cursor_col = u16(vc->state.x);
        console_unlock();
        return copy_to_user(up, &s, sizeof s) ? -EFAULT : 0;
    }
    default: return -ENOIOCTLCMD;
    }
}

} // namespace vorel
