// A kernel log of its own for each test: a fresh ring buffer, no console, the default levels,
// the scheduler clock at 0 with a known rate, the current task as pid 1, and helpers that read
// back what was stored.
#pragma once

#include <tests/shared/log_records.h>
#include <tests/shared/time_base.h>

#include <asm/time.h>
#include <hosted/clock.h>
#include <kernel/printk/internal.h>
#include <vorel/of_fdt.h>
#include <vorel/sched.h>
#include <vorel/console.h>
#include <vorel/irq_work.h>
#include <vorel/irqflags.h>
#include <vorel/printk.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace printk_test {

using namespace vorel;

// The log's clock is the scheduler clock: the time base scaled at 1 GHz (one tick a
// nanosecond, to even nanoseconds) from the time base at the fixture's start.
inline void set_clock_ns(u64 ns)
{
    u64 tb = boot_tb + ns;
    hosted_tb_write_lower(0);
    hosted_tb_write_upper(u32(tb >> 32));
    hosted_tb_write_lower(u32(tb));
}

struct record {
    u64 seq;
    std::string text;
    int level;
    int flags;
    int facility;
    u32 caller_id;
    dev_printk_info dev_info;
};

class printk_fixture : public testing::Test {
protected:
    unsigned size_bits = 16, count_bits = 11;
    std::unique_ptr<char[]> text;
    std::unique_ptr<prb_desc[]> descs;
    std::unique_ptr<printk_info[]> infos;
    printk_ringbuffer rb{};

    void use_ring(unsigned sb, unsigned cb)
    {
        size_bits = sb;
        count_bits = cb;
        text.reset(new char[1u << sb]);
        descs.reset(new prb_desc[1u << cb]);
        infos.reset(new printk_info[1u << cb]);
        prb_init(&rb, text.get(), sb, descs.get(), cb, infos.get());
        prb = &rb;
        log_buf_len = 1u << sb;
    }

    void SetUp() override
    {
        // 1 GHz, before the test's ring: time_init logs the rates.
        test_time::start_time_base(test_time::cpu_fdt(1000000000, 1000000000));
        use_ring(16, 11);
        console_printk[0] = 7;
        console_printk[1] = 4;
        console_printk[2] = 1;
        console_printk[3] = 7;
        printk_time = true;
        ignore_loglevel = false;
        console_no_auto_verbose = false;
        printk_delay_ms = 0;
        printk_suppressed = false;
        console_msg_format_syslog = false;
        __printk_percpu_data_ready = true;
        syslog_seq = 0;
        set_clock_ns(0);
        current->pid = 1;
        console_list = nullptr;
        legacy_console_present = boot_console_present = nbcon_console_present = false;
        keep_bootcon = false;
        memset(console_cmdline, 0, sizeof(console_cmdline));
        preferred_slot = -1;
    }

    void TearDown() override
    {
        // The test's consoles are gone; work it left queued runs without them.
        console_list = nullptr;
        legacy_console_present = boot_console_present = false;
        run_irq_work();
        hosted_tb_read_hook = nullptr;
        current->pid = 0;
        prb = &printk_rb_static;
        log_buf_len = 1u << PRB_STATIC_SIZE_BITS;
    }

    // Every readable record, oldest first.
    std::vector<record> records()
    {
        std::vector<record> out;
        test_log_records::for_each([&](const printk_info &info, const std::string &text) {
            out.push_back({info.seq, text, info.level(), info.flags(), info.facility, info.caller_id, info.dev_info});
        });
        return out;
    }

    // Runs the pending interrupt work as the decrementer interrupt would.
    static void run_irq_work()
    {
        unsigned long flags;
        local_irq_save(flags);
        irq_work_run();
        local_irq_restore(flags);
    }
};

inline int emit(int facility, int level, const dev_printk_info *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vprintk_emit(facility, level, dev, fmt, ap);
    va_end(ap);
    return r;
}

// A console that keeps what it is given.
struct capture_console {
    console con{};
    std::string out;

    static void write(console *c, const char *s, unsigned n)
    {
        static_cast<capture_console *>(c->data)->out.append(s, n);
    }
    static tty_driver *device(console *, int *index)
    {
        *index = 0;
        return reinterpret_cast<tty_driver *>(1);
    }

    capture_console(const char *name, short flags, short index, bool has_device = false)
    {
        strncpy(con.name, name, sizeof(con.name) - 1);
        con.flags = flags;
        con.index = index;
        con.write = write;
        con.data = this;
        if (has_device)
            con.device = device;
    }
};

} // namespace printk_test
