// Flip buffers and ports: buffer sizes and the characters they hold, the switch to a buffer
// with flags, the memory limit, flushes that keep uncommitted characters, delivery through the
// worker with the lookahead seeing each character once; port opens that wait for carrier,
// non-blocking opens, HUPCL and console ports at the last close, the
// transmit page, and the last reference of a port still in use.
#include "tty_env.h"

#include <tests/shared/test_kthread.h>
#include <vorel/exit.h>

using namespace tty_test;

namespace {

struct tty_flip : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        fs_test::run([] { core_up(); });
    }
};

struct port_holder {
    tty_port port;
    port_holder() { tty_port_init(&port); }
    ~port_holder() { tty_port_destroy(&port); }
};

// A discipline (number 21) that takes at most `take` bytes per call and records what it got
// and what its lookahead saw.
std::string taken, looked;
size_t take = 0;
size_t tld_receive(tty_struct *, const u8 *cp, const u8 *, size_t count)
{
    size_t n = count < take ? count : take;
    taken.append(reinterpret_cast<const char *>(cp), n);
    take -= n;
    return n;
}
void tld_lookahead(tty_struct *, const u8 *cp, const u8 *, size_t count)
{
    looked.append(reinterpret_cast<const char *>(cp), count);
}
constexpr tty_ldisc_ops recv_ldisc = {.name = "recv", .num = 21, .receive_buf2 = tld_receive,
                                      .lookahead_buf = tld_lookahead};

} // namespace

// 2,000 normal characters fill one 1,792-byte buffer without flags (which holds twice its size
// in characters); a break flag moves to a new buffer with flags.
TEST_F(tty_flip, buffer_sizes_and_flags)
{
    port_holder h;
    tty_port *port = &h.port;
    std::string s(2000, 'a');
    EXPECT_EQ(tty_insert_flip_string(port, reinterpret_cast<const u8 *>(s.data()), s.size()), 2000u);
    tty_buffer *b = port->buf.tail;
    EXPECT_NE(b, &port->buf.sentinel);
    EXPECT_EQ(b->size, 1792u);
    EXPECT_EQ(b->used, 2000u);
    EXPECT_FALSE(b->flags);
    EXPECT_EQ(atomic_read(&port->buf.mem_used), 1792);
    EXPECT_EQ(port->buf.sentinel.next, b);
    EXPECT_EQ(port->buf.sentinel.commit, 0u);

    EXPECT_EQ(tty_insert_flip_char(port, 'x', TTY_BREAK), 1u);
    tty_buffer *c = port->buf.tail;
    EXPECT_NE(c, b);
    EXPECT_TRUE(c->flags);
    EXPECT_EQ(b->next, c);
    EXPECT_EQ(b->commit, 2000u); // published when the driver moved on
    EXPECT_EQ(*flag_buf_ptr(c, 0), TTY_BREAK);
    EXPECT_EQ(c->size, 256u);

    EXPECT_EQ(tty_buffer_set_limit(port, 255), -EINVAL);
    EXPECT_EQ(tty_buffer_set_limit(port, 256), 0);
    EXPECT_EQ(tty_buffer_space_avail(port), 0u);
}

// The limit is tested before a new buffer is counted: at 256 of 256 one more buffer comes, at
// 512 the append is short.
TEST_F(tty_flip, memory_limit)
{
    port_holder h;
    tty_port *port = &h.port;
    ASSERT_EQ(tty_buffer_set_limit(port, 256), 0);
    u8 chars[256], flags[256];
    vorel::memset(chars, 'c', sizeof chars);
    vorel::memset(flags, TTY_NORMAL, sizeof flags);
    EXPECT_EQ(tty_insert_flip_string_flags(port, chars, flags, 256), 256u);
    EXPECT_EQ(atomic_read(&port->buf.mem_used), 256);
    EXPECT_EQ(tty_insert_flip_string_flags(port, chars, flags, 1), 1u);
    EXPECT_EQ(atomic_read(&port->buf.mem_used), 512);
    EXPECT_EQ(tty_insert_flip_string_flags(port, chars, flags, 255), 255u);
    EXPECT_EQ(tty_insert_flip_string_flags(port, chars, flags, 10), 0u);
    EXPECT_EQ(atomic_read(&port->buf.mem_used), 512);
    u8 *p = nullptr;
    EXPECT_EQ(tty_prepare_flip_string(port, &p, 4), 0u);
}

// The worker hands committed characters to the discipline; what it does not take is offered
// once to its lookahead and waits; a flush drops committed characters but keeps those the
// driver has not pushed; the buffers go back at the port's end with nothing unaccounted.
TEST_F(tty_flip, delivery_lookahead_and_flush)
{
    fs_test::run([] {
        ASSERT_EQ(tty_register_ldisc(&recv_ldisc), 0);
        tty_driver *d = make_driver();
        ASSERT_EQ(tty_register_driver(d), 0);
        {
            node_dir nodes;
            struct file *f = nodes.open(nodes.mknod("ttyQ0", MKDEV(4, 64)));
            ASSERT_FALSE(IS_ERR(f));
            tty_struct *tty = file_tty(f);
            tty_port *port = &lines[0].port;

            // n_tty takes the characters.
            EXPECT_EQ(tty_insert_flip_string(port, reinterpret_cast<const u8 *>("zz"), 2), 2u);
            tty_flip_buffer_push(port);
            tty_buffer_flush_work(port);
            EXPECT_EQ(port->buf.tail->read, 2u);

            ASSERT_EQ(tty_set_ldisc(tty, 21), 0);
            taken.clear();
            looked.clear();
            take = 4;
            tty_buffer_flush_work(port);
            EXPECT_EQ(taken, "");
            EXPECT_EQ(tty_insert_flip_string(port, reinterpret_cast<const u8 *>("abcdef"), 6), 6u);
            tty_flip_buffer_push(port);
            tty_buffer_flush_work(port);
            EXPECT_EQ(taken, "abcd");
            EXPECT_EQ(looked, "ef");
            // Running again without new characters offers nothing twice.
            tty_buffer_restart_work(port);
            tty_buffer_flush_work(port);
            EXPECT_EQ(looked, "ef");
            // Taken characters are zeroed in the buffer.
            EXPECT_EQ(*char_buf_ptr(port->buf.tail, 2), 0);

            // Flush: "ef" goes, "gh" (not pushed) stays.
            EXPECT_EQ(tty_insert_flip_string(port, reinterpret_cast<const u8 *>("gh"), 2), 2u);
            tty_buffer_flush(tty, nullptr);
            tty_buffer *t = port->buf.tail;
            EXPECT_EQ(port->buf.head, t);
            EXPECT_EQ(t->read, t->commit);
            EXPECT_EQ(t->used - t->read, 2u);
            take = 10;
            tty_flip_buffer_push(port);
            tty_buffer_flush_work(port);
            EXPECT_EQ(taken, "abcdgh");

            EXPECT_EQ(tty_set_ldisc(tty, N_TTY), 0);
            close_file(f);
            flush_workqueue(system_wq);
        }
        {
            warn_capture w;
            drop_driver(d);
            EXPECT_EQ(test_log::text().find("we still have not freed"), std::string::npos);
        }
        tty_unregister_ldisc(&recv_ldisc);
    });
}

namespace {

// Port hooks of the port tests: carrier, modem lines and shutdown, recorded.
struct port_rec {
    bool carrier = false;
    std::vector<std::string> calls;
} prec;
bool p_carrier(tty_port *) { return prec.carrier; }
void p_dtr_rts(tty_port *, bool on) { prec.calls.push_back(on ? "raise" : "lower"); }
void p_shutdown(tty_port *) { prec.calls.push_back("shutdown"); }
int p_activate(tty_port *, tty_struct *) { prec.calls.push_back("activate"); return 0; }
constexpr tty_port_operations pops = {.carrier_raised = p_carrier, .dtr_rts = p_dtr_rts, .shutdown = p_shutdown,
                                      .activate = p_activate, .destruct = nullptr};

int pdrv_open(tty_struct *tty, struct file *f) { return tty_port_open(tty->port, tty, f); }
void pdrv_close(tty_struct *tty, struct file *f) { tty_port_close(tty->port, tty, f); }
constexpr tty_operations pdrv_ops = {.lookup = nullptr, .install = nullptr, .remove = nullptr, .open = pdrv_open,
                                     .close = pdrv_close, .shutdown = nullptr, .cleanup = nullptr,
                                     .write = tdrv_write, .put_char = nullptr, .flush_chars = nullptr,
                                     .write_room = tdrv_write_room};

} // namespace

// A blocking open without carrier waits until carrier comes; a non-blocking one returns at
// once with the modem lines raised; the last close lowers the lines with HUPCL and shuts the port down, except
// a console port; closing_wait 0xffff does not wait.
TEST_F(tty_flip, port_open_and_close)
{
    fs_test::run([] {
        tty_driver *d = make_driver();
        tty_set_operations(d, &pdrv_ops);
        for (auto &l : lines) {
            l.port.ops = &pops;
            l.port.close_delay = 0;
            l.port.closing_wait = ASYNC_CLOSING_WAIT_NONE;
        }
        d->init_termios.c_cflag &= ~CLOCAL;
        ASSERT_EQ(tty_register_driver(d), 0);
        {
            node_dir nodes;
            static node_dir *np;
            static dentry *n;
            np = &nodes;
            n = nodes.mknod("ttyQ0", MKDEV(4, 64));
            prec = {};
            struct file *nb = nodes.open(n, O_RDWR | O_NONBLOCK);
            ASSERT_FALSE(IS_ERR(nb));
            EXPECT_EQ(prec.calls, (std::vector<std::string>{"activate", "raise"}));
            EXPECT_TRUE(tty_port_active(&lines[0].port));
            EXPECT_EQ(lines[0].port.count, 1);

            // A blocking open waits for carrier.
            static struct file *blocked;
            blocked = nullptr;
            task_struct *t = test_kthread(
                [](void *) -> int {
                    blocked = np->open(n);
                    do_exit(0);
                },
                nullptr, true, "tty-opener");
            while (lines[0].port.blocked_open == 0)
                schedule_timeout_uninterruptible(1);
            EXPECT_EQ(lines[0].port.count, 1); // the waiter does not count
            prec.carrier = true;
            wake_up_interruptible(&lines[0].port.open_wait);
            while (!test_kthread_ended(t))
                schedule_timeout_uninterruptible(1);
            put_task_struct(t);
            ASSERT_FALSE(IS_ERR_OR_NULL(blocked));
            EXPECT_EQ(lines[0].port.count, 2);
            EXPECT_EQ(lines[0].port.blocked_open, 0);
            close_file(blocked);
            EXPECT_EQ(lines[0].port.count, 1);

            close_file(nb);
            flush_workqueue(system_wq);

            // The last close of a port: lines lowered and shut down; a console port stays up.
            prec = {};
            nb = nodes.open(n, O_RDWR | O_NONBLOCK);
            ASSERT_FALSE(IS_ERR(nb));
            prec.calls.clear();
            close_file(nb);
            flush_workqueue(system_wq);
            EXPECT_EQ(prec.calls, (std::vector<std::string>{"lower", "shutdown"}));
            lines[0].port.console = 1;
            nb = nodes.open(n, O_RDWR | O_NONBLOCK);
            ASSERT_FALSE(IS_ERR(nb));
            tty_struct *tty = file_tty(nb);
            prec.calls.clear();
            close_file(nb);
            flush_workqueue(system_wq);
            EXPECT_EQ(prec.calls, std::vector<std::string>{});
            EXPECT_TRUE(tty_port_initialized(&lines[0].port));
            (void)tty;
            lines[0].port.console = 0;
        }
        drop_driver(d);
    });
}

// The transmit page, and the last reference of a port whose internal terminal is still set.
TEST_F(tty_flip, port_xmit_page_and_put)
{
    auto *port = static_cast<tty_port *>(kzalloc(sizeof(tty_port), GFP_KERNEL));
    tty_port_init(port);
    EXPECT_EQ(refcount_read(&port->kref), 1u);
    EXPECT_EQ(port->close_delay, 500u);
    EXPECT_EQ(port->closing_wait, 30000u);
    EXPECT_EQ(port->client_ops, &tty_port_default_client_ops);
    ASSERT_EQ(tty_port_alloc_xmit_buf(port), 0);
    ASSERT_NE(port->xmit_buf, nullptr);
    EXPECT_EQ(port->xmit_fifo.mask + 1, 4096u);
    u8 *page = port->xmit_buf;
    ASSERT_EQ(tty_port_alloc_xmit_buf(port), 0);
    EXPECT_EQ(port->xmit_buf, page);
    tty_port_free_xmit_buf(port);
    EXPECT_EQ(port->xmit_buf, nullptr);
    EXPECT_EQ(port->xmit_fifo.in, port->xmit_fifo.out);

    tty_struct fake{};
    port->itty = &fake;
    {
        warn_capture w;
        tty_port_put(port);
        EXPECT_EQ(w.traps, 1);
    }
    port->itty = nullptr;
    refcount_set(&port->kref, 1);
    tty_port_put(port); // freed
}
