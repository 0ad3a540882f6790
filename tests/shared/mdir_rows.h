// The entry rows of what `mdir -a` prints for a directory, read without std::regex (whose
// matcher recurses once a character and overruns a task's host stack on a 255-byte name).
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace mdir_rows {

struct row {
    std::string alias; // the 11 bytes of the short name, upper case ("README  TXT")
    std::string name;  // the long name, or the short one with its dot
    bool dir;
    unsigned long long size;
};

inline std::string trim_right(std::string s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// One line "NNNNNNNN EEE  <DIR>|SIZE  YYYY-MM-DD  H:MM[  LONG NAME]"; false for any other line.
inline bool parse_line(const std::string &line, row *r)
{
    if (line.size() < 12 || line[8] != ' ')
        return false;
    size_t at = 12;
    auto skip_spaces = [&] {
        size_t from = at;
        while (at < line.size() && line[at] == ' ')
            at++;
        return at > from;
    };
    auto digits = [&](size_t n) {
        size_t from = at;
        while (at < line.size() && isdigit(static_cast<unsigned char>(line[at])))
            at++;
        return n ? at - from == n : at > from;
    };
    auto sep = [&](char c) {
        if (at < line.size() && line[at] == c) {
            at++;
            return true;
        }
        return false;
    };
    if (!skip_spaces())
        return false;
    size_t size_at = at;
    if (line.compare(at, 5, "<DIR>") == 0) {
        r->dir = true;
        r->size = 0;
        at += 5;
    } else if (digits(0)) {
        r->dir = false;
        r->size = std::stoull(line.substr(size_at, at - size_at));
    } else {
        return false;
    }
    if (!skip_spaces() || !digits(4) || !sep('-') || !digits(2) || !sep('-') || !digits(2) || !skip_spaces() ||
        !digits(0) || !sep(':') || !digits(2))
        return false;
    if (at < line.size() && !skip_spaces())
        return false;
    r->name = trim_right(line.substr(at));
    std::string base = line.substr(0, 8), ext = line.substr(9, 3);
    r->alias = base + ext;
    for (char &c : r->alias)
        c = char(toupper(static_cast<unsigned char>(c)));
    if (r->name.empty()) {
        base = trim_right(base);
        ext = trim_right(ext);
        r->name = ext.empty() ? base : base + "." + ext;
    }
    return true;
}

// Every entry row of the output, "." and ".." included.
inline std::vector<row> parse(const std::string &out)
{
    std::vector<row> rows;
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? out.size() : nl + 1;
        row r;
        if (parse_line(line, &r))
            rows.push_back(r);
    }
    return rows;
}

} // namespace mdir_rows
