// The kernel side of the console-write benchmark: console 1 on the dummy back end, and the
// loops the benchmark times: 4 KiB of printable bytes, and 4 KiB of line feeds on the last row
// (each one scrolls the whole screen).  The console lock is taken once and kept.
#include <vorel/console.h>
#include <vorel/string.h>
#include <vorel/vt.h>

namespace {

using namespace vorel;

vc_data *bench_vc;
u8 text[4096], feeds[4096];

} // namespace

bool vt_bench_setup()
{
    if (!console_trylock())
        return false;
    if (vc_allocate(1))
        return false;
    bench_vc = vc_cons[1].d;
    for (unsigned i = 0; i < sizeof(text); i++)
        text[i] = u8('!' + i % 90);
    memset(feeds, '\n', sizeof(feeds));
    return true;
}

unsigned long vt_bench_write(unsigned long long n, bool line_feeds)
{
    unsigned long done = 0;
    for (unsigned long long i = 0; i < n; i++) {
        if (line_feeds)
            gotoxy(bench_vc, 0, int(bench_vc->rows) - 1);
        done += unsigned(vc_write_bytes(bench_vc, line_feeds ? feeds : text, 4096));
    }
    return done;
}
