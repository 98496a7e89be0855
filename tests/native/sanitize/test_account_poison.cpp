// The account's own bytes are poisoned under AddressSanitizer: a write one byte past a block of the
// malloc family lands in its mark, and one byte before a block of operator new in its header; each
// must be reported as any overrun is. Built and run only in the AddressSanitizer build.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "check.hpp"

namespace {

// Sizes the compiler cannot see, so that it calls the allocation functions as written.
volatile std::size_t g_bytes = 40;
volatile std::ptrdiff_t g_past = 40;
volatile std::ptrdiff_t g_before = -1;

void write_past_malloc() {
    auto* block = static_cast<volatile char*>(std::malloc(g_bytes));
    block[g_past] = 1;  // the first byte of the mark
    std::free(const_cast<char*>(block));
}

void write_before_new() {
    char* block = new char[g_bytes];
    static_cast<volatile char*>(block)[g_before] = 1;  // the last byte of the header
    delete[] block;
}

void write_inside() {
    auto* first = static_cast<volatile char*>(std::malloc(g_bytes));
    first[0] = 1;
    first[g_past - 1] = 1;
    std::free(const_cast<char*>(first));
    char* second = new char[g_bytes];
    static_cast<volatile char*>(second)[0] = 1;
    static_cast<volatile char*>(second)[g_past - 1] = 1;
    delete[] second;
}

// Runs `work` in a child; returns its exit status and what it wrote to its standard error.
std::string run_child(void (*work)(), int& status) {
    int pipe_ends[2];
    CHECK(pipe(pipe_ends) == 0);
    const pid_t child = fork();
    CHECK(child >= 0);
    if (child == 0) {
        dup2(pipe_ends[1], 2);
        close(pipe_ends[0]);
        work();
        _exit(0);
    }
    close(pipe_ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    close(pipe_ends[0]);
    CHECK(waitpid(child, &status, 0) == child);
    return text;
}

void reported(void (*work)()) {
    int status = 0;
    const std::string report = run_child(work, status);
    CHECK(!(WIFEXITED(status) && WEXITSTATUS(status) == 0));
    CHECK(report.find("AddressSanitizer: use-after-poison") != std::string::npos);
}

void account_bytes_are_poisoned() {
    reported(&write_past_malloc);
    reported(&write_before_new);
    int status = 0;
    const std::string report = run_child(&write_inside, status);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0 && report.empty());
}

}  // namespace

int main() {
    account_bytes_are_poisoned();
    return rozude_test::finish("test_account_poison");
}
