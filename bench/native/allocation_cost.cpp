// Times one counted allocation: a block allocated and freed through the module's counted functions
// (operator new and delete, inside a call as from Python and outside every call) against the same
// block from the C library's own malloc and free, which the counted functions call. The loops run
// in a shared library linked as the module is and loaded as the interpreter loads the module
// (dlopen), so that the thread's own storage is reached as it is there.
//
// Usage: allocation_cost [PAIRS]
// Output: one line per block size, "bytes counted_in_call counted_outside system", each the best
// of nine runs in nanoseconds per allocation and free, then the difference per pair.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The loops' entry in the library: nanoseconds per pair, the best of `runs` runs of `pairs` pairs.
// `mode`: 0 counted inside a call, 1 counted outside every call, 2 the C library's own.
using Timer = double (*)(unsigned long bytes, long pairs, int runs, int mode);

std::string library_beside(const char* program) {
    std::string path = program;
    const std::size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return path + "liballocation_cost_loops.so";
}

}  // namespace

int main(int argc, char** argv) {
    const long pairs = argc > 1 ? std::atol(argv[1]) : 2'000'000;
    const std::string path = library_beside(argv[0]);
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "allocation_cost: %s\n", dlerror());
        return 1;
    }
    auto timer = reinterpret_cast<Timer>(dlsym(library, "allocation_cost_ns"));
    if (timer == nullptr) {
        std::fprintf(stderr, "allocation_cost: %s\n", dlerror());
        return 1;
    }
    std::printf("bytes counted_in_call_ns counted_outside_ns system_ns cost_in_call_ns\n");
    for (const unsigned long bytes : {16UL, 256UL, 4096UL, 65536UL, 1UL << 20}) {
        const long n = bytes >= 65536 ? pairs / 20 : pairs;
        const double in_call = timer(bytes, n, 9, 0);
        const double outside = timer(bytes, n, 9, 1);
        const double plain = timer(bytes, n, 9, 2);
        std::printf("%lu %.1f %.1f %.1f %.1f\n", bytes, in_call, outside, plain, in_call - plain);
    }
    return 0;
}
