// The i8042 keyboard controller at the legacy ports 0x60 (data) and 0x64 (status and command):
// started only when the device tree describes one (this console's does not, so start-up does
// nothing and succeeds).  The driver tests the controller, sets its control register up and
// makes its keyboard side and its auxiliary side (one port, or four behind an active
// multiplexer) serio ports; controller interrupts become received bytes with their error flags.
// Register access goes through the platform's legacy-port accessors.
#include <asm/io.h>
#include <asm/prom.h>
#include <vorel/completion.h>
#include <vorel/delay.h>
#include <vorel/errno.h>
#include <vorel/i8042.h>
#include <vorel/init.h>
#include <vorel/interrupt.h>
#include <vorel/ioport.h>
#include <vorel/jiffies.h>
#include <vorel/kstrtox.h>
#include <vorel/moduleparam.h>
#include <vorel/mutex.h>
#include <vorel/notifier.h>
#include <vorel/panic.h>
#include <vorel/platform_device.h>
#include <vorel/printk.h>
#include <vorel/serio.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr unsigned long I8042_DATA_REG = 0x60;
constexpr unsigned long I8042_COMMAND_REG = 0x64;
// The same address as the command register: a read gives the status, a write sends a command.
constexpr unsigned long I8042_STATUS_REG = 0x64;

// Status bits.
constexpr u8 I8042_STR_PARITY = 0x80;
// With an active multiplexer, bits 6 and 7 of an auxiliary byte's status hold the port number
// instead, so i8042_interrupt tests parity and timeout on its other path only.
constexpr u8 I8042_STR_TIMEOUT = 0x40;
constexpr u8 I8042_STR_AUXDATA = 0x20;
// Active low: a cleared bit means that the keyboard is locked, which is why i8042_controller_init
// tests the inverted status.
constexpr u8 I8042_STR_KEYLOCK = 0x10;
constexpr u8 I8042_STR_MUXERR = 0x04;
constexpr u8 I8042_STR_IBF = 0x02;
constexpr u8 I8042_STR_OBF = 0x01;

// Control register bits.
constexpr u8 I8042_CTR_KBDINT = 0x01;
constexpr u8 I8042_CTR_AUXINT = 0x02;
constexpr u8 I8042_CTR_IGNKEYLOCK = 0x08;
constexpr u8 I8042_CTR_KBDDIS = 0x10;
constexpr u8 I8042_CTR_AUXDIS = 0x20;
constexpr u8 I8042_CTR_XLATE = 0x40;

// Command words: parameters << 12 | bytes read << 8 | the command.
constexpr unsigned I8042_CMD_CTL_RCTR = 0x0120;
// For example 0x1060 sends command byte 0x60, then one parameter, and reads nothing back; 0x0120
// sends 0x20 and reads one byte.
constexpr unsigned I8042_CMD_CTL_WCTR = 0x1060;
constexpr unsigned I8042_CMD_CTL_TEST = 0x01aa;
constexpr unsigned I8042_CMD_AUX_DISABLE = 0x00a7;
constexpr unsigned I8042_CMD_AUX_ENABLE = 0x00a8;
constexpr unsigned I8042_CMD_AUX_TEST = 0x01a9;
constexpr unsigned I8042_CMD_AUX_LOOP = 0x11d3;
// The same command byte as I8042_CMD_AUX_LOOP but with a read count of zero, so the looped byte
// stays in the output buffer for an interrupt handler to fetch.
constexpr unsigned I8042_CMD_AUX_LOOP_NOREAD = 0x10d3;
constexpr unsigned I8042_CMD_AUX_SEND = 0x10d4;
constexpr unsigned I8042_CMD_MUX_PFX = 0x0090;
constexpr unsigned I8042_CMD_MUX_SEND = 0x1090;

constexpr u8 I8042_RET_CTL_TEST = 0x55;
constexpr int I8042_CTL_TIMEOUT = 10000; // polls 50 microseconds apart
constexpr unsigned I8042_BUFFER_SIZE = 16;
constexpr int I8042_CTR_READS = 10;

constexpr int I8042_KBD_PORT_NO = 0;
constexpr int I8042_AUX_PORT_NO = 1;
constexpr int I8042_MUX_PORT_NO = 2;
constexpr int I8042_NUM_MUX_PORTS = 4;
// Keyboard 0, plain auxiliary 1 and multiplexed ports 2 to 5; these numbers index i8042_ports.
constexpr int I8042_NUM_PORTS = 6;

// Boot parameters.
constinit bool i8042_noaux = false, i8042_nokbd = false, i8042_nomux = false, i8042_unlock = false,
               i8042_probe_defer = false, i8042_direct = false, i8042_dumbkbd = false, i8042_noloop = false,
               i8042_notimeout = false, i8042_kbdreset = false, i8042_forcenorestore = false, i8042_debug = false,
               i8042_unmask_kbd_data = false;

enum i8042_reset_mode { I8042_RESET_NEVER, I8042_RESET_ALWAYS };
constinit i8042_reset_mode i8042_reset = I8042_RESET_NEVER;

// "reset": a boolean or nothing ("always").
int i8042_set_reset(const char *val, const kernel_param *kp)
{
    // A bare option, with no value or an empty one, counts as true. A value that does not parse
    // returns the error and leaves the stored mode as it was.
    bool reset = true;
    if (val && *val) {
        int error = kstrtobool(val, &reset);
        if (error)
            return error;
    }
    *static_cast<i8042_reset_mode *>(kp->target) = reset ? I8042_RESET_ALWAYS : I8042_RESET_NEVER;
    return 0;
}
const kernel_param_ops param_ops_reset_param = {.set = i8042_set_reset, .get = nullptr};

} // namespace

// The parameters with mode 0 do not appear in sysfs and are set at boot; debug and
// unmask_kbd_data, with 0600, can also be changed by root at run time.
module_param_named("i8042.", noaux, i8042_noaux, bool, 0);
module_param_named("i8042.", nokbd, i8042_nokbd, bool, 0);
module_param_named("i8042.", nomux, i8042_nomux, bool, 0);
module_param_named("i8042.", unlock, i8042_unlock, bool, 0);
module_param_named("i8042.", probe_defer, i8042_probe_defer, bool, 0);
module_param_cb("i8042.", reset, &param_ops_reset_param, &i8042_reset, 0);
module_param_named("i8042.", direct, i8042_direct, bool, 0);
module_param_named("i8042.", dumbkbd, i8042_dumbkbd, bool, 0);
module_param_named("i8042.", noloop, i8042_noloop, bool, 0);
module_param_named("i8042.", notimeout, i8042_notimeout, bool, 0);
module_param_named("i8042.", kbdreset, i8042_kbdreset, bool, 0);
module_param_named("i8042.", forcenorestore, i8042_forcenorestore, bool, 0);
module_param_named("i8042.", debug, i8042_debug, bool, 0600);
module_param_named("i8042.", unmask_kbd_data, i8042_unmask_kbd_data, bool, 0600);

namespace {

// State of one port, reached from its serio port through port_data. The port is created with a
// serio, but the interrupt handler delivers bytes to it only between i8042_start and i8042_stop,
// while exists is true.
struct i8042_port {
    serio_port *serio;
    // Used in the registration message only; the handler finds the port from the status byte, not
    // from the interrupt number.
    int irq;
    bool exists;
    bool driver_bound;
    // Number of the multiplexed port, 0 to 3, or -1 for the keyboard and the plain auxiliary port;
    // i8042_aux_write picks its command by it.
    s8 mux;
};

constinit i8042_port i8042_ports[I8042_NUM_PORTS] = {};
// i8042_ctr mirrors the control register: code changes bits here and then writes the whole byte.
// i8042_initial_ctr keeps the value found at start-up, which i8042_controller_reset puts back.
constinit u8 i8042_ctr, i8042_initial_ctr;
constinit bool i8042_present, i8042_kbd_irq_registered, i8042_aux_irq_registered, i8042_mux_present;
// Number of keyboard acknowledgements still to be swallowed by i8042_filter, set by the panic
// blinker.
constinit unsigned i8042_suppress_kbd_ack;
constinit i8042_filter_t i8042_platform_filter;
constinit void *i8042_platform_filter_context;
constinit unsigned long i8042_start_time;
// Guards the controller's registers, the ports' exists flags and the platform filter. It is taken
// by interrupt handlers, so other holders must have interrupts off.
constinit spinlock_t i8042_lock;
// Shared by the ports as their ps2_cmd_mutex and taken by i8042_lock_chip, so a whole command
// sequence to one device is not mixed with one to another. i8042_lock covers a single exchange
// only.
DEFINE_MUTEX(i8042_mutex);
constinit platform_device *i8042_platform_device;
constinit int i8042_kbd_irq = 1, i8042_aux_irq = 12;
// The port of the last multiplexed byte and when it came: a multiplexer error on a byte that
// follows closely belongs to that port.
constinit int i8042_last_mux_port = I8042_MUX_PORT_NO;
constinit unsigned long i8042_last_transmit;
// The auxiliary interrupt test: the looped byte seen by the test handler.
constinit bool i8042_irq_being_tested;
DECLARE_COMPLETION(i8042_aux_irq_delivered);

// The time shown is in jiffies since i8042_init. The do/while wrapper makes the macro one
// statement, so it can stand in an unbraced if/else as in i8042_interrupt.
#define dbg(fmt, ...)                                                                              \
    do {                                                                                           \
        if (i8042_debug)                                                                           \
            printk(KERN_DEBUG "i8042: [%d] " fmt, int(jiffies - i8042_start_time), ##__VA_ARGS__); \
    } while (0)

u8 i8042_read_data() { return legacy_inb(I8042_DATA_REG); }
u8 i8042_read_status() { return legacy_inb(I8042_STATUS_REG); }
void i8042_write_data(u8 val) { legacy_outb(val, I8042_DATA_REG); }
void i8042_write_command(u8 val) { legacy_outb(val, I8042_COMMAND_REG); }

// Polls until the controller has a byte to give; returns 0, or -1 after 10000 polls of 50
// microseconds, about half a second. It busy-waits, since callers hold i8042_lock.
int i8042_wait_read()
{
    int i = 0;
    while (!(i8042_read_status() & I8042_STR_OBF) && i < I8042_CTL_TIMEOUT) {
        udelay(50);
        i++;
    }
    return -(i == I8042_CTL_TIMEOUT);
}

// Must succeed before a byte is written to either register: while the input buffer is full the
// controller has not yet taken the previous one.
int i8042_wait_write()
{
    int i = 0;
    while ((i8042_read_status() & I8042_STR_IBF) && i < I8042_CTL_TIMEOUT) {
        udelay(50);
        i++;
    }
    return -(i == I8042_CTL_TIMEOUT);
}

// Empties the output buffer; a controller that never stops giving bytes is broken (-EIO).
int i8042_flush()
{
    unsigned long flags;
    unsigned count = 0;
    int retval = 0;
    spin_lock_irqsave(&i8042_lock, flags);
    u8 str;
    while ((str = i8042_read_status()) & I8042_STR_OBF) {
        // Sixteen bytes may be read; if the buffer is still full at the seventeenth check, the
        // loop gives up. An absent controller whose status reads as all ones ends here too, which
        // is how i8042_init detects it.
        if (count++ >= I8042_BUFFER_SIZE) {
            retval = -EIO;
            break;
        }
        udelay(50);
        u8 data = i8042_read_data();
        dbg("%02x <- i8042 (flush, %s)\n", data, str & I8042_STR_AUXDATA ? "aux" : "kbd");
    }
    spin_unlock_irqrestore(&i8042_lock, flags);
    return retval;
}

// Runs one command exchange with i8042_lock held by the caller. The counts are unpacked from the
// command word and the replies overwrite param from its start, so param must have room for the
// larger of the two counts. For 0x11d3, param[0] is sent and then replaced by the reply.
int __i8042_command(u8 *param, unsigned command)
{
    // With the loop declared unusable, the command fails without touching the controller, so
    // i8042_check_aux falls back to the interface test and i8042_set_mux_mode finds no
    // multiplexer.
    if (i8042_noloop && command == I8042_CMD_AUX_LOOP)
        return -1;
    if (i8042_wait_write()) {
        dbg("   -- i8042 (wait write timeout)\n");
        return -1;
    }
    dbg("%02x -> i8042 (command)\n", command & 0xff);
    // The cast keeps the low byte, dropping the two counts.
    i8042_write_command(u8(command));
    for (unsigned i = 0; i < ((command >> 12) & 0xf); i++) {
        if (i8042_wait_write()) {
            dbg("   -- i8042 (wait write timeout)\n");
            return -1;
        }
        dbg("%02x -> i8042 (parameter)\n", param[i]);
        i8042_write_data(param[i]);
    }
    for (unsigned i = 0; i < ((command >> 8) & 0xf); i++) {
        if (i8042_wait_read()) {
            dbg("   -- i8042 (wait read timeout)\n");
            return -1;
        }
        // A looped byte must come back marked as auxiliary; otherwise it is a keyboard byte or the
        // loop does not work, and it is left unread.
        if (command == I8042_CMD_AUX_LOOP && !(i8042_read_status() & I8042_STR_AUXDATA)) {
            dbg("   -- i8042 (auxerr)\n");
            return -1;
        }
        param[i] = i8042_read_data();
        dbg("%02x <- i8042 (return)\n", param[i]);
    }
    return 0;
}

// The keyboard's own acknowledgements of a command sent behind its driver's back are dropped,
// and so is what the platform filter takes.
bool i8042_filter(u8 data, u8 str, serio_port *serio)
{
    // Checked before the platform filter, which therefore does not see the swallowed answers.
    // Auxiliary bytes with the same values pass and do not use up the count.
    if (i8042_suppress_kbd_ack && !(str & I8042_STR_AUXDATA) && (data == 0xfa || data == 0xfe)) {
        i8042_suppress_kbd_ack--;
        dbg("Extra keyboard ACK - filtered out\n");
        return true;
    }
    // Runs with i8042_lock held and possibly with a null serio, so the filter must not sleep or
    // call i8042_command, which would take the lock again.
    if (i8042_platform_filter && i8042_platform_filter(data, str, serio, i8042_platform_filter_context)) {
        dbg("Filtered out by platform filter\n");
        return true;
    }
    return false;
}

// Takes one byte, finds its port and error flags from the status read just before it, and passes
// it to that serio port. It serves both interrupt lines, and is also called directly by
// i8042_port_close and i8042_handle_interrupt; irq is used for debug output only.
irqreturn_t i8042_interrupt(int irq, void *)
{
    unsigned long flags;
    spin_lock_irqsave(&i8042_lock, flags);
    // The status must be read before the data, because it describes the byte now in the buffer and
    // reading the data frees the buffer for the next one.
    u8 str = i8042_read_status();
    if (!(str & I8042_STR_OBF)) {
        spin_unlock_irqrestore(&i8042_lock, flags);
        dbg("Interrupt %d, without any data\n", irq);
        // The line is requested as shared, so an interrupt without a byte must be reported as not
        // ours.
        return IRQ_NONE;
    }
    u8 data = i8042_read_data();
    unsigned dfl;
    int port_no;
    if (i8042_mux_present && (str & I8042_STR_AUXDATA)) {
        // Bits 6-7 name the multiplexed port.  An error word stands for a timeout or a parity
        // error of the device, unless it came right after a byte, which it then belongs with.
        dfl = 0;
        // For example, status 0xa1 has the buffer and auxiliary bits set and 2 in bits 6-7, so the
        // byte belongs to port 2 + 2 = 4.
        port_no = I8042_MUX_PORT_NO + ((str >> 6) & 3);
        // Data 0xff becomes a parity error and 0xfc to 0xfe a timeout, both passed on as 0xfe. A
        // lower value such as 0x12 is kept, as data for the last port, if it comes within a tenth
        // of a second of the previous multiplexed byte; later than that it counts as a timeout.
        if (str & I8042_STR_MUXERR) {
            dbg("MUX error, status is %02x, data is %02x\n", str, data);
            if (data == 0xff) {
                dfl = SERIO_PARITY;
                data = 0xfe;
            } else if (data >= 0xfc || !time_before(jiffies, i8042_last_transmit + HZ / 10)) {
                dfl = SERIO_TIMEOUT;
                data = 0xfe;
            } else {
                port_no = i8042_last_mux_port;
            }
        }
        // Saved after the correction above, so several such bytes in a row stay with the same
        // port.
        i8042_last_mux_port = port_no;
        i8042_last_transmit = jiffies;
    } else {
        dfl = (str & I8042_STR_PARITY ? SERIO_PARITY : 0) |
              (str & I8042_STR_TIMEOUT && !i8042_notimeout ? SERIO_TIMEOUT : 0);
        port_no = str & I8042_STR_AUXDATA ? I8042_AUX_PORT_NO : I8042_KBD_PORT_NO;
    }
    i8042_port *port = &i8042_ports[port_no];
    // A port that was created but not started, or has been stopped, gives null: its byte is still
    // read, which frees the controller, and then dropped.
    serio_port *serio = port->exists ? port->serio : nullptr;
    if (port_no == I8042_KBD_PORT_NO && port->driver_bound && !i8042_unmask_kbd_data)
        dbg("** <- i8042 (interrupt, %d, %d%s%s)\n", port_no, irq, dfl & SERIO_PARITY ? ", bad parity" : "",
            dfl & SERIO_TIMEOUT ? ", timeout" : "");
    else
        dbg("%02x <- i8042 (interrupt, %d, %d%s%s)\n", data, port_no, irq, dfl & SERIO_PARITY ? ", bad parity" : "",
            dfl & SERIO_TIMEOUT ? ", timeout" : "");
    bool filtered = i8042_filter(data, str, serio);
    spin_unlock_irqrestore(&i8042_lock, flags);
    // Called after the lock is released, since a receiver that answers at once through
    // i8042_kbd_write or i8042_aux_write takes the same lock.
    if (serio && !filtered)
        serio_interrupt(serio, data, dfl);
    return IRQ_HANDLED;
}

// Keyboard bytes go straight to the data register without a command. The port argument is ignored,
// which lets i8042_check_aux pass null. Returns 0, or -1 if the controller does not take the byte
// in time.
int i8042_kbd_write(serio_port *, u8 c)
{
    unsigned long flags;
    spin_lock_irqsave(&i8042_lock, flags);
    int retval = i8042_wait_write();
    if (!retval) {
        dbg("%02x -> i8042 (kbd-data)\n", c);
        i8042_write_data(c);
    }
    spin_unlock_irqrestore(&i8042_lock, flags);
    return retval;
}

// Bytes for the auxiliary device go through the controller: the plain port's send command,
// or the send command of the multiplexed port.
int i8042_aux_write(serio_port *serio, u8 c)
{
    auto *port = static_cast<i8042_port *>(serio->port_data);
    // The port number is added to the command byte: port 2 gives 0x1090 + 2 = 0x1092, which sends
    // 0x92 and then c. c is a local copy, so its address can serve as the parameter buffer.
    return i8042_command(&c, port->mux == -1 ? int(I8042_CMD_AUX_SEND) : int(I8042_CMD_MUX_SEND) + port->mux);
}

int i8042_start(serio_port *serio)
{
    auto *port = static_cast<i8042_port *>(serio->port_data);
    device_set_wakeup_capable(&serio->dev, true);
    // From here the interrupt handler may deliver bytes to the port. The flag is set under the
    // lock because the handler reads it there.
    spin_lock_irq(&i8042_lock);
    port->exists = true;
    spin_unlock_irq(&i8042_lock);
    return 0;
}

void i8042_stop(serio_port *serio)
{
    auto *port = static_cast<i8042_port *>(serio->port_data);
    // Once the lock is dropped, new interrupts find no serio here. One that picked up the pointer
    // earlier may still be delivering a byte outside the lock, hence the waits below.
    spin_lock_irq(&i8042_lock);
    port->exists = false;
    port->serio = nullptr;
    spin_unlock_irq(&i8042_lock);
    // No handler may still be using the port once this returns.
    if (i8042_kbd_irq_registered)
        synchronize_irq(unsigned(i8042_kbd_irq));
    if (i8042_aux_irq_registered)
        synchronize_irq(unsigned(i8042_aux_irq));
}

// Closing the keyboard or the plain auxiliary port: its interrupt off, then on again so the
// controller keeps working for the firmware and for the next user; bytes that came meanwhile
// are taken.
void i8042_port_close(serio_port *serio)
{
    // Multiplexed ports do not use this method, so whatever is not the plain auxiliary port is the
    // keyboard.
    bool aux = serio == i8042_ports[I8042_AUX_PORT_NO].serio;
    u8 irq_bit = aux ? I8042_CTR_AUXINT : I8042_CTR_KBDINT;
    u8 disable_bit = aux ? I8042_CTR_AUXDIS : I8042_CTR_KBDDIS;
    const char *port_name = aux ? "AUX" : "KBD";
    i8042_ctr &= u8(~irq_bit);
    if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
        pr_warn("i8042: Can't write CTR while closing %s port\n", port_name);
        return;
    }
    udelay(50);
    i8042_ctr &= u8(~disable_bit);
    i8042_ctr |= irq_bit;
    if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
        pr_err("i8042: Can't reactivate %s port\n", port_name);
        return;
    }
    // Fetches a byte that arrived while the interrupt was off. If it stayed in the buffer, the
    // controller could hold back further bytes and raise no new interrupt.
    i8042_interrupt(0, nullptr);
}

// Switches the multiplexer on (giving its version) or off by its loop sequence: 0xf0, then
// 0x56 or 0xf6, then 0xa4 or 0xa5, which a multiplexer answers with something else.
int i8042_set_mux_mode(bool multiplex, u8 *mux_version)
{
    // Stale bytes would otherwise be taken for the replies to the sequence.
    i8042_flush();
    u8 param = 0xf0;
    u8 val = 0xf0;
    if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param != val)
        return -1;
    param = val = multiplex ? 0x56 : 0xf6;
    if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param != val)
        return -1;
    param = val = multiplex ? 0xa4 : 0xa5;
    // The test is reversed for the last step: a plain loop echoes the byte unchanged, so an equal
    // answer means that no multiplexer took part. When switching on, the differing answer is the
    // version.
    if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param == val)
        return -1;
    if (mux_version)
        *mux_version = param;
    return 0;
}

// Enables (or disables) the auxiliary interface and waits for the control register to say so.
int i8042_toggle_aux(bool on)
{
    u8 param;
    if (i8042_command(&param, on ? I8042_CMD_AUX_ENABLE : I8042_CMD_AUX_DISABLE))
        return -1;
    // The bit may change with a delay, so the register is read up to 100 times, at least 50
    // microseconds apart. The call succeeds when a clear disable bit matches on being true, or a
    // set one matches false.
    for (int i = 0; i < 100; i++) {
        udelay(50);
        if (i8042_command(&param, I8042_CMD_CTL_RCTR))
            return -1;
        if (!(param & I8042_CTR_AUXDIS) == on)
            return 0;
    }
    return -1;
}

// The handler of the auxiliary interrupt test: the looped 0xa5 from the auxiliary side shows
// that the interrupt is delivered.
irqreturn_t i8042_aux_test_irq(int, void *)
{
    unsigned long flags;
    spin_lock_irqsave(&i8042_lock, flags);
    u8 str = i8042_read_status();
    if (str & I8042_STR_OBF) {
        u8 data = i8042_read_data();
        dbg("%02x <- i8042 (aux_test_irq, %s)\n", data, str & I8042_STR_AUXDATA ? "aux" : "kbd");
        // All three conditions are needed: the line is shared and stray keyboard or device bytes
        // can arrive, and these must not count as proof that the interrupt works.
        if (i8042_irq_being_tested && data == 0xa5 && (str & I8042_STR_AUXDATA))
            complete(&i8042_aux_irq_delivered);
    }
    spin_unlock_irqrestore(&i8042_lock, flags);
    return IRQ_HANDLED;
}

int i8042_kbd_write(serio_port *, u8 c);
int i8042_enable_aux_port();

// Whether an auxiliary device answers: the loop or the interface test, disabling and enabling
// the interface, and (unless the loop is known broken) an interrupt for a looped byte.
int i8042_check_aux()
{
    bool aux_loop_broken = false;
    i8042_flush();
    u8 param = 0x5a;
    int retval = i8042_command(&param, I8042_CMD_AUX_LOOP);
    // param still holds whatever the loop returned. A loop that answered with the wrong byte is
    // marked broken below, whereas a timeout is not, so in that case the interrupt test still
    // runs.
    if (retval || param != 0x5a) {
        // No working loop: the interface test must answer one of the values of a present port.
        if (i8042_command(&param, I8042_CMD_AUX_TEST) || (param && param != 0xfa && param != 0xff))
            return -1;
        if (!retval)
            aux_loop_broken = true;
    }
    if (i8042_toggle_aux(false)) {
        pr_warn("i8042: Failed to disable AUX port, but continuing anyway... Is this a SiS?\n");
        pr_warn("i8042: If AUX port is really absent please use the 'i8042.noaux' option\n");
    }
    if (i8042_toggle_aux(true))
        return -1;
    if (i8042_kbdreset) {
        pr_warn("i8042: Attempting to reset device connected to KBD port\n");
        i8042_kbd_write(nullptr, 0xff);
    }
    if (i8042_noloop || aux_loop_broken)
        return 0;
    // i8042_interrupt is not yet installed on this line, so a temporary handler receives the byte.
    // The device pointer identifies the handler on a shared line and must be the same one in
    // free_irq.
    if (request_irq(unsigned(i8042_aux_irq), i8042_aux_test_irq, IRQF_SHARED, "i8042", i8042_platform_device))
        return -1;
    // Both must be ready before the interface is enabled, as the interrupt can come at once.
    reinit_completion(&i8042_aux_irq_delivered);
    i8042_irq_being_tested = true;
    retval = i8042_enable_aux_port();
    if (!retval) {
        param = 0xa5;
        // The loop command that reads its reply would poll for the byte with interrupts off and
        // take it before the handler could.
        retval = i8042_command(&param, I8042_CMD_AUX_LOOP_NOREAD) ? -1 : 0;
    }
    // The wait sleeps for up to 250 milliseconds, so i8042_check_aux must run in a context that
    // can sleep.
    if (!retval && !wait_for_completion_timeout(&i8042_aux_irq_delivered, msecs_to_jiffies(250))) {
        dbg("   -- i8042 (aux irq test timeout)\n");
        // Removes a looped byte that came without an interrupt, so it is not mistaken for input
        // later.
        i8042_flush();
        retval = -1;
    }
    // The interface off again until its port is set up.
    i8042_ctr |= I8042_CTR_AUXDIS;
    i8042_ctr &= u8(~I8042_CTR_AUXINT);
    if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR))
        retval = -1;
    i8042_irq_being_tested = false;
    free_irq(unsigned(i8042_aux_irq), i8042_platform_device);
    return retval;
}

// An active multiplexer: detected by its loop sequence, then the plain interface is disabled.
int i8042_check_mux()
{
    u8 mux_version;
    if (i8042_set_mux_mode(true, &mux_version))
        return -1;
    // This answer is not accepted as a version (it would print as revision 10.12); the caller then
    // sets up the single plain port.
    if (mux_version == 0xac)
        return -1;
    pr_info("i8042: Detected active multiplexing controller, rev %d.%d\n", (mux_version >> 4) & 0xf,
            mux_version & 0xf);
    i8042_ctr |= I8042_CTR_AUXDIS;
    i8042_ctr &= u8(~I8042_CTR_AUXINT);
    if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
        pr_err("i8042: Failed to disable AUX port, can't use MUX\n");
        return -EIO;
    }
    // Set only once the plain interface is off; from then on i8042_interrupt decodes port numbers
    // from the status and i8042_setup_aux enables the multiplexed ports.
    i8042_mux_present = true;
    return 0;
}

// Runs the test up to six times, 50 milliseconds apart, while the answer is wrong; a command that
// times out ends it at once with -ENODEV.
int i8042_controller_selftest()
{
    u8 param;
    int i = 0;
    do {
        if (i8042_command(&param, I8042_CMD_CTL_TEST)) {
            pr_err("i8042: i8042 controller selftest timeout\n");
            return -ENODEV;
        }
        if (param == I8042_RET_CTL_TEST)
            return 0;
        dbg("i8042 controller selftest: %#x != %#x\n", param, I8042_RET_CTL_TEST);
        msleep(50);
    } while (++i < 6);
    pr_err("i8042: i8042 controller selftest failed\n");
    return -EIO;
}

int i8042_controller_init()
{
    u8 ctr[2];
    int n = 0;
    // Some controllers give a different value at first: read until two reads agree.
    do {
        if (n >= I8042_CTR_READS) {
            pr_err("i8042: Unable to get stable CTR read\n");
            return -EIO;
        }
        if (n != 0)
            udelay(50);
        // The two slots are filled in turn, so they always hold the last two reads. With reads
        // 0x47, 0x45, 0x45 the first two differ, the third replaces slot 0 and the loop ends with
        // 0x45 after three reads.
        if (i8042_command(&ctr[n++ % 2], I8042_CMD_CTL_RCTR)) {
            pr_err("i8042: Can't read CTR while initializing i8042\n");
            return i8042_probe_defer ? -EPROBE_DEFER : -EIO;
        }
    } while (n < 2 || ctr[0] != ctr[1]);
    // Saved before any bit is changed, since this is the value given back on reset. The keyboard
    // then stays disabled until i8042_enable_kbd_port.
    i8042_initial_ctr = i8042_ctr = ctr[0];
    i8042_ctr |= I8042_CTR_KBDDIS;
    i8042_ctr &= u8(~I8042_CTR_KBDINT);
    if (~i8042_read_status() & I8042_STR_KEYLOCK) {
        if (i8042_unlock)
            i8042_ctr |= I8042_CTR_IGNKEYLOCK;
        else
            pr_warn("i8042: Warning: Keylock active\n");
    }
    // If the firmware left translation off, the driver keeps it off. i8042_create_kbd_port later
    // uses i8042_direct to choose the port type, so this must run first.
    if (!(i8042_ctr & I8042_CTR_XLATE))
        i8042_direct = true;
    if (i8042_direct)
        i8042_ctr &= u8(~I8042_CTR_XLATE);
    if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
        pr_err("i8042: Can't write CTR while initializing i8042\n");
        return -EIO;
    }
    i8042_flush();
    return 0;
}

// Silences both interfaces, leaves multiplexed mode and puts the initial control register back. It
// serves removal, shutdown and a failed probe. The restore comes last because the steps before it,
// the self-test included, may change the register.
void i8042_controller_reset()
{
    i8042_flush();
    i8042_ctr |= I8042_CTR_KBDDIS | I8042_CTR_AUXDIS;
    i8042_ctr &= u8(~(I8042_CTR_KBDINT | I8042_CTR_AUXINT));
    if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR))
        pr_warn("i8042: Can't write CTR while resetting\n");
    if (i8042_mux_present) {
        i8042_set_mux_mode(false, nullptr);
        i8042_mux_present = false;
    }
    if (i8042_reset == I8042_RESET_ALWAYS)
        i8042_controller_selftest();
    if (i8042_command(&i8042_initial_ctr, I8042_CMD_CTL_WCTR))
        pr_warn("i8042: Can't restore CTR\n");
}

int i8042_create_kbd_port()
{
    auto *serio = static_cast<serio_port *>(kzalloc(sizeof(serio_port), GFP_KERNEL));
    if (!serio)
        return -ENOMEM;
    i8042_port *port = &i8042_ports[I8042_KBD_PORT_NO];
    serio->id.type = i8042_direct ? SERIO_8042 : SERIO_8042_XL;
    // Without a write method nothing can be sent to the keyboard; it is then only listened to.
    serio->write = i8042_dumbkbd ? nullptr : i8042_kbd_write;
    serio->start = i8042_start;
    serio->stop = i8042_stop;
    serio->close = i8042_port_close;
    serio->ps2_cmd_mutex = &i8042_mutex;
    serio->port_data = port;
    serio->dev.parent = &i8042_platform_device->dev;
    strscpy(serio->name, "i8042 KBD port", sizeof serio->name);
    strscpy(serio->phys, "isa0060/serio0", sizeof serio->phys);
    port->serio = serio;
    port->irq = i8042_kbd_irq;
    port->mux = -1;
    return 0;
}

int i8042_enable_kbd_port()
{
    i8042_ctr &= u8(~I8042_CTR_KBDDIS);
    i8042_ctr |= I8042_CTR_KBDINT;
    if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
        // The write failed, so the mirror goes back to the disabled state; otherwise the next
        // write for another purpose would enable the port.
        i8042_ctr &= u8(~I8042_CTR_KBDINT);
        i8042_ctr |= I8042_CTR_KBDDIS;
        pr_err("i8042: Failed to enable KBD port\n");
        return -EIO;
    }
    return 0;
}

void i8042_free_kbd_port()
{
    kfree(i8042_ports[I8042_KBD_PORT_NO].serio);
    i8042_ports[I8042_KBD_PORT_NO].serio = nullptr;
}

// The plain auxiliary port (mux -1) or multiplexed port mux.
int i8042_create_aux_port(int mux)
{
    auto *serio = static_cast<serio_port *>(kzalloc(sizeof(serio_port), GFP_KERNEL));
    if (!serio)
        return -ENOMEM;
    int port_no = mux == -1 ? I8042_AUX_PORT_NO : I8042_MUX_PORT_NO + mux;
    i8042_port *port = &i8042_ports[port_no];
    serio->id.type = SERIO_8042;
    serio->write = i8042_aux_write;
    serio->start = i8042_start;
    serio->stop = i8042_stop;
    serio->ps2_cmd_mutex = &i8042_mutex;
    serio->port_data = port;
    serio->dev.parent = &i8042_platform_device->dev;
    if (mux == -1) {
        strscpy(serio->name, "i8042 AUX port", sizeof serio->name);
        strscpy(serio->phys, "isa0060/serio1", sizeof serio->phys);
        serio->close = i8042_port_close;
    } else {
        snprintf(serio->name, sizeof serio->name, "i8042 AUX%d port", mux);
        // The plain auxiliary port is serio1, and the multiplexed ones are serio1 to serio4 for
        // mux 0 to 3.
        snprintf(serio->phys, sizeof serio->phys, "isa0060/serio%d", mux + 1);
    }
    port->serio = serio;
    port->irq = i8042_aux_irq;
    port->mux = s8(mux);
    return 0;
}

void i8042_free_aux_ports()
{
    // Goes over the plain and the multiplexed slots alike; unused ones hold null, which kfree
    // accepts. This also covers a setup that stopped after creating some of the four ports.
    for (int i = I8042_AUX_PORT_NO; i < I8042_NUM_PORTS; i++) {
        kfree(i8042_ports[i].serio);
        i8042_ports[i].serio = nullptr;
    }
}

int i8042_enable_aux_port()
{
    i8042_ctr &= u8(~I8042_CTR_AUXDIS);
    i8042_ctr |= I8042_CTR_AUXINT;
    if (i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR)) {
        i8042_ctr &= u8(~I8042_CTR_AUXINT);
        i8042_ctr |= I8042_CTR_AUXDIS;
        pr_err("i8042: Failed to enable AUX port\n");
        return -EIO;
    }
    return 0;
}

// Each multiplexed port selected and enabled, then the auxiliary interface.
int i8042_enable_mux_ports()
{
    u8 param;
    for (int i = 0; i < I8042_NUM_MUX_PORTS; i++) {
        // The prefix routes the following command to one port: 0x90 to 0x93 for ports 0 to 3.
        // Results are not checked; only the final enable decides success.
        i8042_command(&param, int(I8042_CMD_MUX_PFX) + i);
        i8042_command(&param, I8042_CMD_AUX_ENABLE);
    }
    return i8042_enable_aux_port();
}

void i8042_free_irqs()
{
    // Goes by the registered flags, so it also suits a probe that failed with just one line set
    // up. i8042_setup_aux and i8042_setup_kbd set their flag last and free the line themselves on
    // failure.
    if (i8042_aux_irq_registered)
        free_irq(unsigned(i8042_aux_irq), i8042_platform_device);
    if (i8042_kbd_irq_registered)
        free_irq(unsigned(i8042_kbd_irq), i8042_platform_device);
    i8042_aux_irq_registered = i8042_kbd_irq_registered = false;
}

int i8042_setup_aux()
{
    if (i8042_check_aux())
        return -ENODEV;
    int error;
    // Any failure of the multiplexer check, including a failed register write, falls back to one
    // plain port.
    if (i8042_nomux || i8042_check_mux()) {
        error = i8042_create_aux_port(-1);
        if (error)
            return error;
    } else {
        for (int i = 0; i < I8042_NUM_MUX_PORTS; i++) {
            error = i8042_create_aux_port(i);
            if (error)
                goto err_free_ports;
        }
    }
    // The handler is installed before the interface is enabled, so that the first byte already
    // finds it. Its port is not started yet, so such a byte is read and dropped.
    error = request_irq(unsigned(i8042_aux_irq), i8042_interrupt, IRQF_SHARED, "i8042", i8042_platform_device);
    if (error)
        goto err_free_ports;
    error = i8042_mux_present ? i8042_enable_mux_ports() : i8042_enable_aux_port();
    if (error)
        goto err_free_irq;
    i8042_aux_irq_registered = true;
    return 0;
err_free_irq:
    free_irq(unsigned(i8042_aux_irq), i8042_platform_device);
err_free_ports:
    i8042_free_aux_ports();
    return error;
}

int i8042_setup_kbd()
{
    int error = i8042_create_kbd_port();
    if (error)
        return error;
    error = request_irq(unsigned(i8042_kbd_irq), i8042_interrupt, IRQF_SHARED, "i8042", i8042_platform_device);
    if (error)
        goto err_free_port;
    error = i8042_enable_kbd_port();
    if (error)
        goto err_free_irq;
    i8042_kbd_irq_registered = true;
    return 0;
err_free_irq:
    free_irq(unsigned(i8042_kbd_irq), i8042_platform_device);
err_free_port:
    i8042_free_kbd_port();
    return error;
}

void i8042_register_ports()
{
    for (i8042_port &port : i8042_ports) {
        if (port.serio) {
            pr_info("serio: %s at %#lx,%#lx irq %d\n", port.serio->name, I8042_DATA_REG, I8042_COMMAND_REG, port.irq);
            serio_register_port(port.serio);
        }
    }
}

void i8042_unregister_ports()
{
    for (i8042_port &port : i8042_ports) {
        if (port.serio) {
            // Kept in a local because i8042_stop clears port.serio when the port is taken down.
            serio_port *serio = port.serio;
            serio_unregister_port(serio);
            port.serio = nullptr;
        }
    }
}

// The order matters: the controller must be initialised before the ports, since that settles
// i8042_ctr and i8042_direct, and ports are registered only when their interrupts work, as
// registration lets drivers start using them.
int i8042_probe(platform_device *)
{
    int error;
    if (i8042_reset == I8042_RESET_ALWAYS) {
        error = i8042_controller_selftest();
        if (error)
            return error;
    }
    error = i8042_controller_init();
    if (error)
        return error;
    if (!i8042_noaux) {
        error = i8042_setup_aux();
        // A missing auxiliary device or a busy interrupt line is tolerated, and the keyboard is
        // set up without it. Other errors, such as lack of memory, end the probe.
        if (error && error != -ENODEV && error != -EBUSY)
            goto out_fail;
    }
    if (!i8042_nokbd) {
        error = i8042_setup_kbd();
        if (error)
            goto out_fail;
    }
    i8042_register_ports();
    return 0;
out_fail:
    i8042_free_aux_ports();
    i8042_free_irqs();
    i8042_controller_reset();
    return error;
}

void i8042_remove(platform_device *)
{
    // Ports go first: closing and stopping them still needs the interrupt lines and a working
    // controller.
    i8042_unregister_ports();
    i8042_free_irqs();
    i8042_controller_reset();
}

void i8042_shutdown(platform_device *) { i8042_controller_reset(); }

platform_driver i8042_driver = {
    .probe = i8042_probe,
    .remove = i8042_remove,
    .shutdown = i8042_shutdown,
    .driver = {.name = "i8042"},
};

// Whether a driver is bound to the keyboard port: its bytes are then masked in debug output.
int i8042_kbd_bind_notifier(notifier_block *, unsigned long action, void *data)
{
    auto *dev = static_cast<device *>(data);
    serio_port *serio = to_serio_port(dev);
    auto *port = static_cast<i8042_port *>(serio->port_data);
    // The notifier hears of every serio device, and port_data of another driver's port is no
    // i8042_port; port must not be dereferenced before this check.
    if (serio != i8042_ports[I8042_KBD_PORT_NO].serio)
        return 0;
    if (action == BUS_NOTIFY_BOUND_DRIVER)
        port->driver_bound = true;
    else if (action == BUS_NOTIFY_UNBIND_DRIVER)
        port->driver_bound = false;
    return 0;
}
notifier_block i8042_kbd_bind_notifier_block = {.callback = i8042_kbd_bind_notifier};

// The keyboard LEDs blink while the system has halted; the keyboard's acknowledgements of
// these writes are not its driver's business.
long i8042_panic_blink(int state)
{
    long delay = 0;
    u8 led = state ? 0x05 : 0x00;
    auto step = [&delay] {
        udelay(1000);
        // Each step waits one millisecond; the eleventh returns true, so a controller that does
        // not respond cannot hold the caller for long.
        return ++delay > 10;
    };
    while (i8042_read_status() & I8042_STR_IBF)
        if (step())
            return delay;
    dbg("%02x -> i8042 (panic blink)\n", 0xed);
    // One acknowledgement for the command byte and one for the LED byte.
    i8042_suppress_kbd_ack = 2;
    i8042_write_data(0xed);
    if (step())
        return delay;
    while (i8042_read_status() & I8042_STR_IBF)
        if (step())
            return delay;
    if (step())
        return delay;
    dbg("%02x -> i8042 (panic blink)\n", led);
    i8042_write_data(led);
    step();
    return delay;
}

} // namespace

// Runs one exchange for this driver and for other kernel code; returns -1 before a controller is
// found, after exit or on timeout. The lock is held from the command to the last reply, so the
// interrupt handler cannot take a reply meant for the caller. Must not be called with i8042_lock
// held.
int i8042_command(u8 *param, int command)
{
    if (!i8042_present)
        return -1;
    unsigned long flags;
    spin_lock_irqsave(&i8042_lock, flags);
    int retval = __i8042_command(param, unsigned(command));
    spin_unlock_irqrestore(&i8042_lock, flags);
    return retval;
}

// There is room for one filter; a second gets -EBUSY until the first is removed. Function and
// context are stored under the lock, so the handler does not see one without the other.
int i8042_install_filter(i8042_filter_t filter, void *context)
{
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&i8042_lock, flags);
    if (i8042_platform_filter) {
        ret = -EBUSY;
    } else {
        i8042_platform_filter = filter;
        i8042_platform_filter_context = context;
    }
    spin_unlock_irqrestore(&i8042_lock, flags);
    return ret;
}

int i8042_remove_filter(i8042_filter_t filter)
{
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&i8042_lock, flags);
    // The caller must name the filter that is installed, so one user cannot remove another's.
    if (i8042_platform_filter != filter) {
        ret = -EINVAL;
    } else {
        i8042_platform_filter = nullptr;
        i8042_platform_filter_context = nullptr;
    }
    spin_unlock_irqrestore(&i8042_lock, flags);
    return ret;
}

// Sleeps if the mutex is taken, so it is not for interrupt context. i8042_command does not take
// this mutex, and may be called while holding it.
void i8042_lock_chip() { mutex_lock(&i8042_mutex); }
void i8042_unlock_chip() { mutex_unlock(&i8042_mutex); }

// Polls for a byte; without one it returns IRQ_NONE. Auxiliary bytes are handled as well, although
// the keyboard's number is passed.
irqreturn_t i8042_handle_interrupt() { return i8042_interrupt(i8042_kbd_irq, nullptr); }
long i8042_blink(int state) { return i8042_panic_blink(state); }

int i8042_init()
{
    i8042_start_time = jiffies;
    // Only a controller the device tree describes exists: on this console there is none.
    if (check_legacy_ioport(I8042_DATA_REG))
        return 0;
    if (of_i8042_kbd_irq > 0)
        i8042_kbd_irq = of_i8042_kbd_irq;
    if (of_i8042_aux_irq > 0)
        i8042_aux_irq = of_i8042_aux_irq;
    if (!request_region(I8042_DATA_REG, 16, "i8042"))
        return -EBUSY;
    // Takes precedence over the boot parameter: i8042_probe and i8042_controller_reset will run
    // the self-test.
    i8042_reset = I8042_RESET_ALWAYS;
    int err = i8042_flush();
    if (err) {
        pr_info("i8042: No controller found\n");
        release_region(I8042_DATA_REG, 16);
        return -ENODEV;
    }
    // Must be set before the device is added, since the probe sends commands and i8042_command
    // refuses them while this is false.
    i8042_present = true;
    err = platform_driver_register(&i8042_driver);
    if (err)
        goto err_release;
    // Stored in the global before it is added, because the probe uses it as the parent of the
    // ports and as the identity of the interrupt handlers.
    i8042_platform_device = platform_device_alloc("i8042", -1);
    if (!i8042_platform_device) {
        err = -ENOMEM;
        goto err_unregister_driver;
    }
    err = platform_device_add(i8042_platform_device);
    if (err) {
        // A device whose add failed is released by dropping its reference, not by unregistering
        // it.
        platform_device_put(i8042_platform_device);
        goto err_unregister_driver;
    }
    bus_register_notifier(&serio_bus, &i8042_kbd_bind_notifier_block);
    panic_blink = i8042_panic_blink;
    return 0;
err_unregister_driver:
    platform_driver_unregister(&i8042_driver);
err_release:
    i8042_present = false;
    release_region(I8042_DATA_REG, 16);
    return err;
}
device_initcall(i8042_init);

void i8042_exit()
{
    // Also covers a start-up that found no controller and so registered nothing.
    if (!i8042_present)
        return;
    if (panic_blink == i8042_panic_blink)
        panic_blink = nullptr;
    bus_unregister_notifier(&serio_bus, &i8042_kbd_bind_notifier_block);
    // Unregistering the device runs i8042_remove, which still sends commands and frees interrupts
    // by the device pointer. So i8042_present, the pointer and the port region are given up only
    // afterwards.
    platform_device_unregister(i8042_platform_device);
    platform_driver_unregister(&i8042_driver);
    i8042_platform_device = nullptr;
    i8042_present = false;
    release_region(I8042_DATA_REG, 16);
}

} // namespace vorel
