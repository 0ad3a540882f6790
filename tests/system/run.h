// Runs an image of the console build in wiisim and collects what the console printed, the
// register dump at the end and the exit status.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace systest {

struct result {
    int status = -1;
    std::string out, err;
    std::map<std::string, std::vector<uint32_t>> dump; // register name -> values on its line
};

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// "name value [value]" pairs of the register dump.
inline void parse_dump(result &r)
{
    std::istringstream in(r.err);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string tok, name;
        while (l >> tok) {
            char *end = nullptr;
            unsigned long v = strtoul(tok.c_str(), &end, 16);
            if (*end == 0 && !name.empty() && tok.size() == 8)
                r.dump[name].push_back(uint32_t(v));
            else
                name = tok;
        }
    }
}

inline std::string end_line(const std::string &err);

// One run of wiisim with the arguments a (a[0] its path).
inline result run_wiisim(std::vector<std::string> a)
{
    char out[] = "/tmp/vorel-boot-XXXXXX", err[] = "/tmp/vorel-boot-XXXXXX";
    int o = mkstemp(out), e = mkstemp(err);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(open("/dev/null", O_RDONLY), 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv;
        for (auto &s : a)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(WIISIM_PATH, argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    close(o);
    close(e);
    result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    unlink(out);
    unlink(err);
    parse_dump(r);
    return r;
}

// The files an argument names (a path, or what follows a ':' or '=' in it, as in
// "PORT:storage:IMG"), with what they hold.
inline std::vector<std::pair<std::string, std::string>> named_files(const std::vector<std::string> &a)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string &arg : a)
        for (size_t at = 0; at != std::string::npos; at = arg.find_first_of(":=", at + 1)) {
            std::string path = at ? arg.substr(at + 1) : arg;
            struct stat st;
            if (!path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && path != WIISIM_PATH) {
                files.emplace_back(path, slurp(path));
                break;
            }
        }
    return files;
}

// Puts back the files the run changed (the others, such as the image, are never rewritten).
inline void put_back(const std::vector<std::pair<std::string, std::string>> &files)
{
    for (const auto &[path, bytes] : files)
        if (slurp(path) != bytes)
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// With WIISIM_COMPARE_MODES=1 (scripts/compare-modes) every image runs a second time through
// the interpreter alone (--interpret) on the same inputs (the files its arguments name are put
// back as they were before the first run), and the two runs must agree: console output, end
// line ("power-off after N instructions, M time-base ticks"), register dump, exit status and
// the files written.
inline result run_image(const std::string &elf, std::vector<std::string> args)
{
    EXPECT_EQ(access(elf.c_str(), R_OK), 0) << elf << ": build the wii preset first";
    std::vector<std::string> a = {WIISIM_PATH, "--kernel", elf, "--dump", "--max-instructions", "250000000"};
    a.insert(a.end(), args.begin(), args.end());
    const char *compare = getenv("WIISIM_COMPARE_MODES");
    std::vector<std::pair<std::string, std::string>> before;
    // Runs repeat exactly: without a seed from the test, the loader gives the kernel none
    // (wiisim's own default is a fresh seed for every run).
    bool seeded = false;
    for (const std::string &s : a)
        seeded |= s.rfind("--rng-seed", 0) == 0;
    if (!seeded)
        a.insert(a.end(), {"--rng-seed", "none"});
    if (compare && *compare == '1')
        before = named_files(a);
    result r = run_wiisim(a);
    if (compare && *compare == '1') {
        std::vector<std::pair<std::string, std::string>> after;
        for (const auto &f : before)
            after.emplace_back(f.first, slurp(f.first));
        put_back(before);
        a.push_back("--interpret");
        result i = run_wiisim(a);
        EXPECT_EQ(i.out, r.out) << "the console output differs through the interpreter alone";
        EXPECT_EQ(end_line(i.err), end_line(r.err)) << "the end line differs through the interpreter alone";
        EXPECT_EQ(i.dump, r.dump) << "the register dump differs through the interpreter alone";
        EXPECT_EQ(i.status, r.status);
        for (const auto &[path, bytes] : after)
            EXPECT_TRUE(slurp(path) == bytes) << path << " differs through the interpreter alone";
    }
    // No run may schedule with preemption off: every routine and boot gives way only where it
    // may sleep.
    EXPECT_EQ(r.out.find("BUG: scheduling while atomic"), std::string::npos) << r.out;
    return r;
}

// A new empty file "/tmp/wiisim-WHAT-XXXXXX" for a test's images and outputs.
inline std::string temp_path(const char *what)
{
    std::string name = std::string("/tmp/wiisim-") + what + "-XXXXXX";
    int fd = mkstemp(name.data());
    EXPECT_GE(fd, 0) << name;
    close(fd);
    return name;
}

// wiisim's end line ("wiisim: STATUS after N instructions, ..."), empty when there is none.
inline std::string end_line(const std::string &err)
{
    size_t at = err.find(" after ");
    if (at == std::string::npos)
        return "";
    size_t start = err.rfind("wiisim: ", at), end = err.find('\n', at);
    return err.substr(start, end - start);
}

// What a host shell command prints (for oracles such as python3), empty when it cannot run.
inline std::string shell_output(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    return out;
}

// The rest of every console line that begins with key ("prog: TAG|", say), in order.
inline std::vector<std::string> tagged_lines(const std::string &out, const std::string &key)
{
    std::vector<std::string> v;
    for (size_t p = 0; (p = out.find(key, p)) != std::string::npos;) {
        p += key.size();
        size_t e = out.find("\r\n", p);
        v.push_back(out.substr(p, e - p));
        p = e;
    }
    return v;
}

// Whether a kernel message's time stamp ("[    0.444988] ") begins at p.
inline bool kernel_stamp_at(const std::string &out, size_t p)
{
    if (p >= out.size() || out[p] != '[')
        return false;
    size_t i = p + 1;
    while (i < out.size() && out[i] == ' ')
        i++;
    size_t digits = i;
    while (i < out.size() && isdigit(static_cast<unsigned char>(out[i])))
        i++;
    if (i == digits || i >= out.size() || out[i] != '.')
        return false;
    size_t frac = ++i;
    while (i < out.size() && isdigit(static_cast<unsigned char>(out[i])))
        i++;
    return i > frac && i + 1 < out.size() && out[i] == ']' && out[i + 1] == ' ';
}

// The console's text with every kernel message that cut into a program's line (the kernel
// prints while the program's write is half out) moved to just after the end of that line, so
// that the program's line reads whole; everything else stays as it was.
inline std::string unspliced(const std::string &out)
{
    std::string res, held;
    size_t p = 0;
    while (p < out.size()) {
        if (!res.empty() && res.back() != '\n' && kernel_stamp_at(out, p)) {
            size_t e = out.find('\n', p);
            e = e == std::string::npos ? out.size() : e + 1;
            held.append(out, p, e - p);
            p = e;
            continue;
        }
        res += out[p];
        if (out[p++] == '\n' && !held.empty()) {
            res += held;
            held.clear();
        }
    }
    return res + held;
}

// Whether the console's text holds what.
inline bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// Every line is in the console's text, each after the end of the one before it.
inline ::testing::AssertionResult lines_in_order(const std::string &text, const std::vector<std::string> &lines)
{
    size_t at = 0;
    for (const std::string &l : lines) {
        size_t found = text.find(l, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing or out of order: " << l << "\n" << text;
        at = found + l.size();
    }
    return ::testing::AssertionSuccess();
}

// A run of the console test image that passed cleanly: each named routine ok, the total line,
// no failed check and no warning.
inline void expect_routines_passed(const result &r, std::vector<std::string> names)
{
    EXPECT_EQ(r.status, 0) << r.err;
    for (auto &name : names)
        EXPECT_TRUE(has(r.out, "image-test: " + name + ": ok\r\n")) << name << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "image-test: " + std::to_string(names.size()) + " passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

// The product image.
inline result boot(std::vector<std::string> args) { return run_image(VOREL_ELF, std::move(args)); }

// The level a traced initcall ran at and its result, from "initcall_debug" output: the level
// of the last "entering initcall level" line before its "returned" line.
inline std::string traced(const std::string &out, const std::string &fn)
{
    std::regex re("entering initcall level: (\\w+)\r\n|initcall " + fn + "(\\+\\S*)? returned (-?\\d+) after");
    std::string level;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
        if ((*it)[1].matched)
            level = (*it)[1];
        else
            return level + " " + (*it)[3].str();
    }
    return "not traced";
}

} // namespace systest
