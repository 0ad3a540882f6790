// /proc/driver/rtc: the time, the alarm and the interrupt state of the boot clock "rtc0".
#include <vorel/proc_fs.h>
#include <vorel/rtc.h>
#include <vorel/seq_file.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

static bool is_rtc_hctosys(const rtc_device *rtc)
{
    char name[9];
    // snprintf returns the full length even when it cuts the name short. An id of 123456 needs 9
    // characters, which do not fit beside the terminator, and the size test rejects it.
    int size = snprintf(name, sizeof(name), "rtc%d", rtc->id);
    return size < int(sizeof(name)) && !strcmp(name, "rtc0");
}

static int rtc_proc_show(seq_file *seq, void *)
{
    auto *rtc = static_cast<rtc_device *>(seq->private_);
    const rtc_class_ops *ops = rtc->ops;
    rtc_time tm;
    // A failed reading leaves out its lines but does not fail the whole file.
    if (!rtc_read_time(rtc, &tm)) {
        seq_printf(seq, "rtc_time\t: %ptRt\n", &tm);
        seq_printf(seq, "rtc_date\t: %ptRd\n", &tm);
    }
    rtc_wkalrm alrm;
    // The update and periodic lines depend on this call too, so a clock without the alarm feature
    // shows none of them.
    if (!rtc_read_alarm(rtc, &alrm)) {
        seq_printf(seq, "alrm_time\t: %ptRt\n", &alrm.time);
        seq_printf(seq, "alrm_date\t: %ptRd\n", &alrm.time);
        seq_printf(seq, "alarm_IRQ\t: %s\n", alrm.enabled ? "yes" : "no");
        seq_printf(seq, "alrm_pending\t: %s\n", alrm.pending ? "yes" : "no");
        seq_printf(seq, "update IRQ enabled\t: %s\n", rtc->uie_rtctimer.enabled ? "yes" : "no");
        seq_printf(seq, "periodic IRQ enabled\t: %s\n", rtc->pie_enabled ? "yes" : "no");
        seq_printf(seq, "periodic IRQ frequency\t: %d\n", rtc->irq_freq);
        seq_printf(seq, "max user IRQ frequency\t: %d\n", rtc->max_user_freq);
    }
    seq_printf(seq, "24hr\t\t: yes\n");
    if (ops && ops->proc)
        ops->proc(rtc->dev.parent, seq);
    return 0;
}

void rtc_proc_add_device(rtc_device *rtc)
{
    // The entry keeps the pointer to the clock for rtc_proc_show, so it has to be removed before
    // the clock is freed.
    if (is_rtc_hctosys(rtc))
        proc_create_single_data("driver/rtc", 0, nullptr, rtc_proc_show, rtc);
}

void rtc_proc_del_device(rtc_device *rtc)
{
    // The same test as when adding, so removing another clock leaves the entry of rtc0 in place.
    if (is_rtc_hctosys(rtc))
        remove_proc_entry("driver/rtc", nullptr);
}

} // namespace vorel
