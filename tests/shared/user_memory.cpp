// See user_memory.h.  The page directory and tables come from the hosted image area, the pages
// themselves too: they have physical addresses, as the walk needs.  The image area is not given
// back while the kernel runs, so what a test placed is taken back when the next test starts
// (reset): its pages and directories serve the later tests' placements.
#include <tests/shared/user_memory.h>

#include <cstring>
#include <map>
#include <utility>
#include <set>
#include <vector>

#include <asm/page.h>
#include <hosted/harness.h>
#include <hosted/memory.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/task.h>

namespace test_user {

namespace {

constexpr vorel::u32 USER_BASE = 0x10000000;
constexpr vorel::u32 USER_RW = 0x115 | 0x400; // present, read, coherent, accessed, write
constexpr vorel::u32 UNMAPPED = 0x30000000;

struct user_space {
    vorel::u32 *dir = nullptr;
    vorel::u32 next = USER_BASE;
};
std::map<vorel::task_struct *, user_space> spaces;
// Taken back from earlier tests: data pages, and directories whose tables are kept (emptied).
// Directories a task left during a test (for a new one) are taken back with the rest.
std::vector<vorel::u32> spare_pages;
std::vector<vorel::u32 *> spare_dirs, left_dirs;
// Every page handed out here: only these are taken back.
std::set<vorel::u32> own_pages;
unsigned gen;
// The placements of place_once: for each key and space, the test it was made in.
struct kept_place {
    vorel::u32 *dir;
    unsigned gen;
    void *ua;
};
std::map<std::pair<const void *, vorel::u32 *>, kept_place> kept;

// A zeroed page: a spare one, else a new one from the image area.
vorel::u32 take_page()
{
    vorel::u32 pa;
    if (!spare_pages.empty()) {
        pa = spare_pages.back();
        spare_pages.pop_back();
    } else {
        pa = vorel::hosted_image_alloc(vorel::PAGE_SIZE, vorel::PAGE_SIZE);
        own_pages.insert(pa);
    }
    memset(vorel::__va(pa), 0, vorel::PAGE_SIZE);
    return pa;
}

// Unmaps everything the directory maps, keeping its tables; the pages become spares.
void empty_dir(vorel::u32 *dir)
{
    for (unsigned i = 0; i < vorel::PAGE_SIZE / 4; i++) {
        if (!own_pages.count(dir[i] & ~0xfffu)) {
            dir[i] = 0;
            continue;
        }
        auto *table = static_cast<vorel::u32 *>(vorel::__va(dir[i] & ~0xfffu));
        for (unsigned j = 0; j < vorel::PAGE_SIZE / 4; j++) {
            if (own_pages.count(table[j] & ~0xfffu))
                spare_pages.push_back(table[j] & ~0xfffu);
            table[j] = 0;
        }
    }
}

vorel::u32 *pte_of(user_space &us, vorel::u32 ua)
{
    vorel::u32 &pde = us.dir[ua >> 22];
    if (!pde)
        pde = take_page();
    return static_cast<vorel::u32 *>(vorel::__va(pde)) + ((ua >> 12) & 0x3ff);
}

user_space &current_space()
{
    user_space &us = spaces[current];
    if (!us.dir || current->thread.pgdir != reinterpret_cast<unsigned long>(us.dir)) {
        // The task's earlier directory (of a task that ended and whose record the current one
        // took over, or one the task left for a memory descriptor's) stays as it is until the
        // next test.
        if (us.dir)
            left_dirs.push_back(us.dir);
        vorel::u32 *dir;
        if (!spare_dirs.empty()) {
            dir = spare_dirs.back();
            spare_dirs.pop_back();
        } else {
            dir = static_cast<vorel::u32 *>(vorel::__va(take_page()));
        }
        us = {};
        us.dir = dir;
        current->thread.pgdir = reinterpret_cast<unsigned long>(us.dir);
    }
    return us;
}

// A task that outlives its test keeps its directory in thread.pgdir: the directories about to
// serve later tests are taken from every live task, whose user accesses then fault instead of
// reaching another task's pages.
void forget_dir(vorel::task_struct *t, const std::set<vorel::u32 *> &dirs)
{
    if (dirs.count(reinterpret_cast<vorel::u32 *>(t->thread.pgdir)))
        t->thread.pgdir = 0;
}

void forget_dirs(const std::set<vorel::u32 *> &dirs)
{
    vorel::read_lock(&vorel::tasklist_lock);
    vorel::task_struct *idle = vorel::idle_task(0);
    forget_dir(idle, dirs);
    for (vorel::task_struct *p : vorel::list_entries(&idle->tasks, &vorel::task_struct::tasks)) {
        forget_dir(p, dirs);
        if (p->signal)
            for (vorel::task_struct *t : vorel::list_entries(&p->signal->thread_head, &vorel::task_struct::thread_node))
                forget_dir(t, dirs);
    }
    vorel::read_unlock(&vorel::tasklist_lock);
}

} // namespace

void reset()
{
    gen++;
    kept.clear();
    // Before the kernel starts, each test's machine reset takes the image area back itself.
    if (!vorel::hosted_kernel_is_started()) {
        spaces.clear();
        spare_pages.clear();
        spare_dirs.clear();
        left_dirs.clear();
        own_pages.clear();
        return;
    }
    for (auto &[task, us] : spaces) {
        (void)task;
        left_dirs.push_back(us.dir);
    }
    spaces.clear();
    forget_dirs(std::set<vorel::u32 *>(left_dirs.begin(), left_dirs.end()));
    for (vorel::u32 *dir : left_dirs) {
        empty_dir(dir);
        spare_dirs.push_back(dir);
    }
    left_dirs.clear();
}

unsigned generation() { return gen; }

void *place_once(const void *key, size_t len)
{
    user_space &us = current_space();
    auto it = kept.find({key, us.dir});
    if (it != kept.end() && it->second.gen == gen)
        return it->second.ua;
    void *ua = place(nullptr, len);
    kept[{key, us.dir}] = {us.dir, gen, ua};
    return ua;
}

void *place(const void *data, size_t len, bool end_at_page)
{
    user_space &us = current_space();
    size_t pages = (len + vorel::PAGE_SIZE - 1) / vorel::PAGE_SIZE;
    if (!pages)
        pages = 1;
    vorel::u32 start = us.next;
    for (size_t i = 0; i < pages; i++) {
        vorel::u32 *pte = pte_of(us, start + vorel::u32(i) * vorel::PAGE_SIZE);
        *pte = take_page() | USER_RW;
    }
    // One unmapped page after each placement keeps placements apart.
    us.next = start + vorel::u32(pages + 1) * vorel::PAGE_SIZE;
    vorel::u32 ua = start;
    if (end_at_page)
        ua = start + vorel::u32(pages * vorel::PAGE_SIZE - len);
    for (size_t i = 0; data && i < len; i++) {
        vorel::u32 a = ua + vorel::u32(i);
        vorel::u32 pa = *pte_of(us, a) & ~0xfffu;
        static_cast<char *>(vorel::__va(pa))[a & 0xfff] = static_cast<const char *>(data)[i];
    }
    return reinterpret_cast<void *>(static_cast<uintptr_t>(ua));
}

std::string read(const void *uaddr, size_t len)
{
    user_space &us = current_space();
    std::string out;
    auto ua = vorel::u32(reinterpret_cast<uintptr_t>(uaddr));
    for (size_t i = 0; i < len; i++) {
        vorel::u32 a = ua + vorel::u32(i);
        vorel::u32 pa = *pte_of(us, a) & ~0xfffu;
        out += static_cast<const char *>(vorel::__va(pa))[a & 0xfff];
    }
    return out;
}

void map_at(unsigned long ua, size_t len)
{
    user_space &us = current_space();
    for (unsigned long a = ua & ~0xffful; a < ua + len; a += vorel::PAGE_SIZE) {
        vorel::u32 *pte = pte_of(us, vorel::u32(a));
        if (*pte)
            continue;
        *pte = take_page() | USER_RW;
    }
}

void write(void *uaddr, const void *data, size_t len)
{
    user_space &us = current_space();
    auto ua = vorel::u32(reinterpret_cast<uintptr_t>(uaddr));
    for (size_t i = 0; i < len; i++) {
        vorel::u32 a = ua + vorel::u32(i);
        vorel::u32 pa = *pte_of(us, a) & ~0xfffu;
        static_cast<char *>(vorel::__va(pa))[a & 0xfff] = static_cast<const char *>(data)[i];
    }
}

void *unmapped()
{
    current_space();
    return reinterpret_cast<void *>(static_cast<uintptr_t>(UNMAPPED));
}

} // namespace test_user
