// I2C tests on the booted kernel with the driver core: the core's start-up run once a process
// (the "i2c" bus and the "dummy" driver), a controller whose algorithm logs every message and
// answers from a script, and a bus of two lines with a scripted slave on the bit-banging
// algorithm's line callbacks, whose decoder writes what crosses the wire (START, repeated
// START, bytes in hex, ACK/NAK, STOP) into a trace.
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "drivers/i2c/i2c-core.h"
#include "tests/base/driver_core_env.h"
#include "tests/shared/fdt_writer.h"
#include "tests/shared/swapped_tree.h"
#include "tests/shared/warn_capture.h"

#include <vorel/i2c-algo-bit.h>
#include <vorel/i2c.h>

namespace i2c_test {

using namespace vorel;
using fdt_test::blob_writer;
using fdt_test::swapped_tree;

inline bool i2c_up;
inline void ensure_i2c()
{
    if (!i2c_up)
        ASSERT_EQ(i2c_init(), 0);
    i2c_up = true;
}

// Runs body in a kernel thread with the driver core and the I2C core up.
inline void i2c_run(std::function<void()> body)
{
    dcore_test::run([&] {
        ensure_i2c();
        body();
    });
}

inline bool logged(const std::string &s) { return test_log::plain().find(s) != std::string::npos; }

inline size_t count_of(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

// A registered device (not on a bus) to parent adapters.
struct parent_device {
    device *dev;
    explicit parent_device(const char *name, device_node *np = nullptr)
    {
        dev = dcore_test::new_device(name, nullptr);
        if (np)
            device_set_node(dev, of_fwnode_handle(np));
        EXPECT_EQ(device_add(dev), 0);
    }
    ~parent_device() { device_unregister(dev); }
};

// ---- a controller with a scripted algorithm ----------------------------------------------------

// Every transfer is logged as "N: w50[00 01] r50(2)" (the count, then each message: direction,
// address, written bytes or read length); reads are filled from `replies` (0xff when it runs
// out) and the transfer returns `result` (>= 0: the message count, else the error).
struct test_adapter {
    i2c_adapter adap = {};
    i2c_algorithm algo = {};
    std::vector<std::string> log;
    std::deque<u8> replies;
    int result = 0;           // 0: succeed with the message count
    int calls = 0;
    u32 func = I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_READ_BYTE | I2C_FUNC_SMBUS_WRITE_BYTE |
               I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_WRITE_BYTE_DATA | I2C_FUNC_SMBUS_READ_WORD_DATA |
               I2C_FUNC_SMBUS_WRITE_WORD_DATA | I2C_FUNC_SMBUS_READ_BLOCK_DATA | I2C_FUNC_SMBUS_READ_I2C_BLOCK |
               I2C_FUNC_SMBUS_WRITE_I2C_BLOCK;
    std::function<void()> during; // runs inside each transfer

    static test_adapter *of(i2c_adapter *a) { return static_cast<test_adapter *>(a->algo_data); }

    static std::string describe(const i2c_message *msgs, int num)
    {
        std::string s = std::to_string(num) + ":";
        char b[16];
        for (int i = 0; i < num; i++) {
            const i2c_message &m = msgs[i];
            if (m.flags & I2C_M_RD) {
                std::snprintf(b, sizeof b, " r%02x(%u)", m.addr, m.len);
                s += b;
                continue;
            }
            std::snprintf(b, sizeof b, " w%02x[", m.addr);
            s += b;
            for (unsigned j = 0; j < m.len; j++) {
                std::snprintf(b, sizeof b, "%s%02x", j ? " " : "", m.buf[j]);
                s += b;
            }
            s += "]";
        }
        return s;
    }

    static int xfer(i2c_adapter *a, i2c_message *msgs, int num)
    {
        test_adapter *t = of(a);
        t->calls++;
        t->log.push_back(describe(msgs, num));
        if (t->during)
            t->during();
        if (t->result)
            return t->result;
        for (int i = 0; i < num; i++) {
            i2c_message &m = msgs[i];
            if (!(m.flags & I2C_M_RD))
                continue;
            for (unsigned j = 0; j < m.len; j++) {
                u8 v = 0xff;
                if (!t->replies.empty()) {
                    v = t->replies.front();
                    t->replies.pop_front();
                }
                m.buf[j] = v;
                // A count the bus master accepts grows the message (as the bit-banging one).
                if (j == 0 && (m.flags & I2C_M_RECV_LEN) && v <= I2C_SMBUS_BLOCK_MAX)
                    m.len = u16(m.len + v);
            }
        }
        return num;
    }

    explicit test_adapter(const char *name = "test-adapter", device *parent = nullptr)
    {
        algo.xfer = xfer;
        algo.functionality = [](i2c_adapter *a) { return of(a)->func; };
        adap.algo = &algo;
        adap.algo_data = this;
        adap.dev.parent = parent;
        std::snprintf(adap.name, sizeof adap.name, "%s", name);
        adap.nr = -1;
    }
    int add() { return i2c_add_adapter(&adap); }
    int add_numbered(int nr)
    {
        adap.nr = nr;
        return i2c_add_numbered_adapter(&adap);
    }
    void del() { i2c_del_adapter(&adap); }
    std::string take_log()
    {
        std::string s;
        for (auto &l : log)
            s += (s.empty() ? "" : "; ") + l;
        log.clear();
        return s;
    }
};

inline i2c_client *new_client(i2c_adapter *adap, const char *type, u16 addr, u16 flags = 0)
{
    i2c_device_info info = {};
    std::snprintf(info.type, sizeof info.type, "%s", type);
    info.addr = addr;
    info.flags = flags;
    return i2c_new_client_device(adap, &info);
}

// ---- two lines and a scripted slave ------------------------------------------------------------

// The lines are wired-AND: each is high unless the master or the slave pulls it low.  The slave
// answers its addresses (acknowledging every byte written to it) and sends `read_bytes` when
// read; it may hold SCL low once a number of bytes have crossed the wire, and hold SDA low
// from the start.
struct wire {
    // What the master drives (1 = released) and what the slave pulls.
    int m_sda = 1, m_scl = 1;
    bool s_sda_low = false;
    bool sda_stuck_low = false;
    bool holding = false;
    int hold_after_bytes = -1; // hold SCL low once this many bytes (with their ACK bit) passed
    long hold_polls = -1;      // reads of SCL the hold lasts (-1: for ever)

    std::function<bool(u8)> acks_address = [](u8) { return true; };
    bool nak_data = false;
    std::deque<u8> read_bytes;

    // The decoder.
    std::string trace;
    bool in_message = false;
    bool clock_rose = false;
    int bitpos = 0;
    u8 shift = 0;
    int bytes = 0;
    bool first_byte = true;

    // The slave.
    bool addressed = false;
    bool transmit = false;
    bool transmit_next = false;
    bool driving_ack = false;
    bool master_acked = false;
    u8 out = 0;

    i2c_bit_ops ops = {};

    int sda() const { return m_sda && !s_sda_low && !sda_stuck_low; }
    int scl() const { return m_scl && !holding; }

    void add(const std::string &t) { trace += (trace.empty() ? "" : " ") + t; }

    void set_sda(int v)
    {
        int before = sda();
        m_sda = v ? 1 : 0;
        int after = sda();
        if (!scl() || before == after)
            return;
        if (!after) {
            add(in_message ? "Sr" : "S");
            in_message = true;
            begin_message();
        } else {
            add("P");
            in_message = false;
            addressed = transmit = transmit_next = false;
            s_sda_low = false;
        }
    }

    void begin_message()
    {
        bitpos = 0;
        shift = 0;
        clock_rose = false;
        first_byte = true;
        transmit = transmit_next = false;
        s_sda_low = false;
    }

    void set_scl(int v)
    {
        int before = scl();
        m_scl = v ? 1 : 0;
        int after = scl();
        if (before == after || !in_message)
            return;
        if (after)
            rose();
        else
            fell();
    }

    int get_scl()
    {
        if (holding && hold_polls > 0 && --hold_polls == 0)
            holding = false;
        // The release counts as the rising edge the master is waiting for.
        if (!holding && m_scl && in_message && !clock_rose_seen) {
            clock_rose_seen = true;
            rose();
        }
        return scl();
    }
    bool clock_rose_seen = true;

    void rose()
    {
        clock_rose = true;
        clock_rose_seen = true;
        if (bitpos < 8) {
            shift = u8(shift << 1 | sda());
        } else {
            master_acked = !sda();
            add(sda() ? "N" : "A");
        }
    }

    void fell()
    {
        if (!clock_rose)
            return;
        clock_rose = false;
        bitpos++;
        if (bitpos < 8) {
            if (transmit)
                s_sda_low = !((out << bitpos) & 0x80);
            return;
        }
        if (bitpos == 8) {
            char b[4];
            std::snprintf(b, sizeof b, "%02x", shift);
            add(b);
            if (transmit) {
                s_sda_low = false; // the master acknowledges
            } else if (first_byte) {
                addressed = acks_address(shift);
                transmit_next = addressed && (shift & 1);
                s_sda_low = driving_ack = addressed;
            } else {
                s_sda_low = driving_ack = addressed && !nak_data;
            }
            first_byte = false;
            return;
        }
        // The acknowledge clock ended.
        bitpos = 0;
        shift = 0;
        bytes++;
        if (driving_ack) {
            s_sda_low = false;
            driving_ack = false;
        }
        if (transmit_next || (transmit && master_acked)) {
            transmit = true;
            transmit_next = false;
            out = 0xff;
            if (!read_bytes.empty()) {
                out = read_bytes.front();
                read_bytes.pop_front();
            }
            s_sda_low = !(out & 0x80);
        } else {
            transmit = false;
        }
        if (hold_after_bytes >= 0 && bytes == hold_after_bytes) {
            holding = true;
            clock_rose_seen = false;
        }
    }

    static wire *of(void *d) { return static_cast<wire *>(d); }

    wire()
    {
        ops.data = this;
        ops.set_sda = [](void *d, int v) { of(d)->set_sda(v); };
        ops.set_scl = [](void *d, int v) { of(d)->set_scl(v); };
        ops.get_sda = [](void *d) { return of(d)->sda(); };
        ops.get_scl = [](void *d) { return of(d)->get_scl(); };
        ops.udelay = 5;
        ops.timeout = 100;
        ops.can_do_atomic = true;
    }
    std::string take_trace()
    {
        std::string t = trace;
        trace.clear();
        return t;
    }
};

// A bit-banged adapter on a wire.
struct bit_bus {
    wire w;
    i2c_adapter adap = {};
    explicit bit_bus(const char *name = "bitbus")
    {
        std::snprintf(adap.name, sizeof adap.name, "%s", name);
        adap.algo_data = &w.ops;
        adap.nr = -1;
    }
    int add() { return i2c_bit_add_bus(&adap); }
    void del() { i2c_del_adapter(&adap); }
};

} // namespace i2c_test
