// The host tests' view of the kernel log, read straight from the log's ring buffer, and the
// standard-error console of every host test program.
#include <cstdio>
#include <cstring>

#include <tests/shared/printk_capture.h>

#include <kernel/printk/printk_ringbuffer.h>
#include <vorel/console.h>
#include <vorel/printk.h>

namespace test_log {
namespace {

// Where reading starts: the first record stored after the last clear, or the line that was
// open then and the length it had (only what was added to it since is new).
struct read_mark {
    vorel::printk_ringbuffer *rb;
    vorel::u64 seq;
    bool open;
    unsigned open_len;
};
read_mark mark;

char record_buf[vorel::PRINTKRB_RECORD_MAX];

// The open line: the newest record, stored but not finished, so that readers of the log do not
// see it yet.  Tests see it as printk left it; its text is read from its data block (the
// owner's id, then the text, at the start of the data area if the block wraps).
bool read_open_record(vorel::printk_ringbuffer *rb, vorel::u64 seq, vorel::printk_info *info, std::string *text)
{
    if (seq != vorel::prb_next_seq(rb) || vorel::prb_next_reserve_seq(rb) <= seq)
        return false;
    unsigned long mask = (1ul << rb->desc_ring.count_bits) - 1;
    const vorel::prb_desc &d = rb->desc_ring.descs[seq & mask];
    unsigned long sv = static_cast<unsigned long>(vorel::atomic_long_read(&d.state_var));
    *info = rb->desc_ring.infos[seq & mask];
    if ((sv >> vorel::DESC_FLAGS_SHIFT) != vorel::desc_committed || info->seq != seq)
        return false;
    text->clear();
    const vorel::prb_data_blk_lpos &b = d.text_blk_lpos;
    if ((b.begin & 1) || !info->text_len)
        return true;
    const vorel::prb_data_ring &r = rb->text_data_ring;
    unsigned long size = 1ul << r.size_bits;
    unsigned long begin = (b.begin >> r.size_bits) == ((b.next - 1) >> r.size_bits) ? (b.begin & (size - 1)) : 0;
    text->assign(r.data + begin + sizeof(unsigned long), info->text_len);
    return true;
}

// Reads record seq, or the first one after it that is still readable; false past the end.
bool read_record(vorel::u64 seq, vorel::printk_info *info, std::string *text)
{
    vorel::prb_record r;
    vorel::prb_rec_init_rd(&r, info, record_buf, sizeof(record_buf));
    if (!vorel::prb_read_valid(vorel::prb, seq, &r))
        return read_open_record(vorel::prb, seq, info, text);
    text->assign(record_buf, std::min<unsigned>(info->text_len, sizeof(record_buf)));
    return true;
}

// The console's current line, the report parts the test allowed and the reports it did not.
std::string console_line;
std::vector<std::string> allowed_reports;
std::vector<std::string> unexpected;

void check_report(const std::string &line)
{
    if (line.find("BUG:") == std::string::npos && line.find("corrupted") == std::string::npos)
        return;
    for (const std::string &part : allowed_reports)
        if (line.find(part) != std::string::npos)
            return;
    unexpected.push_back(line);
}

void console_write(vorel::console *, const char *s, unsigned n)
{
    fwrite(s, 1, n, stderr);
    for (unsigned i = 0; i < n; i++) {
        if (s[i] != '\n') {
            console_line += s[i];
            continue;
        }
        check_report(console_line);
        console_line.clear();
    }
}

vorel::console stderr_console = {.name = "test", .write = console_write, .flags = vorel::CON_PRINTBUFFER | vorel::CON_ANYTIME, .index = -1};

} // namespace

void start()
{
    // Without time stamps, the console shows messages as they were logged.
    vorel::printk_time = false;
    // Quietly: the log stays empty until the tests start (its notice would be the first record).
    vorel::printk_suppressed = true;
    vorel::register_console(&stderr_console);
    vorel::printk_suppressed = false;
    clear();
}

void clear()
{
    vorel::printk_ringbuffer *rb = vorel::prb;
    mark = {rb, vorel::prb_next_reserve_seq(rb), false, 0};
    vorel::printk_info info;
    std::string t;
    if (mark.seq && read_open_record(rb, mark.seq - 1, &info, &t))
        mark = {rb, mark.seq - 1, true, info.text_len};
}

void expect_report(const std::string &part) { allowed_reports.push_back(part); }

std::vector<std::string> unexpected_reports()
{
    if (!console_line.empty()) {
        check_report(console_line);
        console_line.clear();
    }
    return unexpected;
}

void start_test()
{
    console_line.clear();
    allowed_reports.clear();
    unexpected.clear();
}

std::vector<std::string> &lines()
{
    // Rebuilt on every call, but replaced only when it changed: iterators of an earlier call
    // stay valid while nothing is logged.
    static std::vector<std::string> l;
    std::vector<std::string> now;
    if (mark.rb != vorel::prb)
        mark = {vorel::prb, 0, false, 0};
    vorel::printk_info info;
    std::string t;
    for (vorel::u64 seq = mark.seq; read_record(seq, &info, &t); seq = info.seq + 1) {
        std::string nl = (info.flags() & vorel::LOG_NEWLINE) ? "\n" : "";
        if (mark.open && info.seq == mark.seq) {
            // The continuation of the line that was open at the last clear.
            if (t.size() > mark.open_len || !nl.empty())
                now.push_back(KERN_CONT + t.substr(std::min<size_t>(mark.open_len, t.size())) + nl);
            continue;
        }
        if (info.flags() & vorel::LOG_CONT)
            now.push_back(KERN_CONT + t + nl);
        else
            now.push_back(std::string(KERN_SOH) + char('0' + info.level()) + t + nl);
    }
    if (now != l)
        l = std::move(now);
    return l;
}

std::string text()
{
    std::string s;
    for (auto &l : lines())
        s += l;
    return s;
}

std::string plain()
{
    std::string s;
    for (auto &l : lines()) {
        size_t i = 0;
        bool cont = false;
        while (i + 1 < l.size() && l[i] == '\001') {
            cont |= l[i + 1] == 'c';
            i += 2;
        }
        if (!cont && !s.empty() && s.back() != '\n')
            s += '\n';
        s += l.substr(i);
    }
    return s;
}

std::vector<std::string> warnings()
{
    std::vector<std::string> w;
    auto &l = lines();
    for (size_t i = 1; i < l.size(); i++)
        if (l[i - 1] == KERN_WARNING "------------[ cut here ]------------\n")
            w.push_back(l[i].substr(2));
    return w;
}

} // namespace test_log
