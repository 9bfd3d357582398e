// The data port taken from a 227 reply: any text the server sends must give
// the port of the first run of six comma-separated numbers in it
// (h1,h2,h3,h4,p1,p2, each 0..255, blanks allowed around the commas), or -1
// when there is no such run. The same text read as a 229 reply must give
// the port between the third and fourth delimiter after its first '(', or -1.
#include "ftp/ftp.h"
#include "fuzz_common.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct digit_run {
    size_t begin, end;
};

// The value of a run of decimal digits, or 256 when it is more than 255.
int run_value(const std::string &text, const digit_run &r) {
    size_t i = r.begin;
    while (i + 1 < r.end && text[i] == '0')
        i++;
    if (r.end - i > 3) return 256;
    int v = std::atoi(text.substr(i, r.end - i).c_str());
    return v > 255 ? 256 : v;
}

// Between two numbers of a run: blanks, one comma, blanks, nothing else.
bool separator(const std::string &text, size_t from, size_t to) {
    size_t commas = 0;
    for (size_t i = from; i < to; i++) {
        if (text[i] == ',')
            commas++;
        else if (text[i] != ' ')
            return false;
    }
    return commas == 1;
}

int model(const std::string &text) {
    // Every maximal run of digits, in order.
    std::vector<digit_run> runs;
    for (size_t i = 0; i < text.size();) {
        if (text[i] < '0' || text[i] > '9') {
            i++;
            continue;
        }
        size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9')
            j++;
        runs.push_back({i, j});
        i = j;
    }
    for (size_t k = 0; k + 6 <= runs.size(); k++) {
        int v[6];
        bool ok = true;
        for (size_t m = 0; m < 6 && ok; m++) {
            v[m] = run_value(text, runs[k + m]);
            ok = v[m] <= 255 && (m == 0 || separator(text, runs[k + m - 1].end, runs[k + m].begin));
        }
        if (ok) return v[4] * 256 + v[5];
    }
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::isolate();
    return 0;
}

// "(" d d d digits d, d printable and no digit, the number 1..65535.
int epsv_model(const std::string &text) {
    size_t open = text.find('(');
    if (open == std::string::npos || open + 4 >= text.size()) return -1;
    char d = text[open + 1];
    if (d < 33 || d > 126 || (d >= '0' && d <= '9')) return -1;
    if (text[open + 2] != d || text[open + 3] != d) return -1;
    size_t end = open + 4;
    long value = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        if (value <= 65535) value = value * 10 + (text[end] - '0');
        end++;
    }
    if (end == open + 4 || end >= text.size() || text[end] != d) return -1;
    return value >= 1 && value <= 65535 ? static_cast<int>(value) : -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text;
    int port = fuzz::with_reply(data, size, text, dorv::parse_pasv_port);
    if (port != model(text)) fuzz::fail("not the port of the first run of six numbers", data, size);
    if (fuzz::with_reply(data, size, text, dorv::parse_epsv_port) != epsv_model(text))
        fuzz::fail("not the port between the extended reply's delimiters", data, size);
    return 0;
}
