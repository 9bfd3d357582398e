// What every fuzz target sets up once before its first input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Moves the fuzzer into a network namespace of its own (so a host name it
// makes up can never reach a real resolver) and sends the program's
// standard output, which only carries traces here, to /dev/null.
void isolate();

// Reports a broken property with the input's text and aborts, so libFuzzer
// keeps the input as a crash.
[[noreturn]] void fail(const char *what, const uint8_t *data, size_t size);

// The input as a NUL-terminated string (bytes after a NUL are dropped).
std::string as_text(const uint8_t *data, size_t size);

// Calls parse with the input as read_reply leaves a reply: at most 4095
// bytes, NUL-terminated, in a heap block of exactly that length so that any
// read past the terminator is seen. text receives the reply's text.
template <typename Parse>
auto with_reply(const uint8_t *data, size_t size, std::string &text, Parse parse) {
    text = as_text(data, size > 4095 ? 4095 : size);
    std::vector<char> reply(text.c_str(), text.c_str() + text.size() + 1);
    return parse(reply.data());
}

} // namespace fuzz
