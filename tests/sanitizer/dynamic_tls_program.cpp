// Address-sanitizer builds only: a stand-in for the pellorin program whose main thread holds a
// block of dynamic thread-local storage that begins 16 bytes past a page start, as libLLVM-15's
// block does now and then in the window program (OpenGL under Xvfb runs on Mesa's llvmpipe). At
// that place gcc 12's LeakSanitizer takes the allocator's own chunk header for the header glibc
// 2.19 to 2.24 put before such blocks, and records a range that starts at the block's allocation
// stack id; its leak check at exit then reads there and dies ("Tracer caught signal 11").
//   hold   the block keeps the only pointer to a heap block: nothing is leaked, ends with 0
//   leak   a heap block is lost as well: the leak check must still report it
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

namespace {

constexpr std::size_t kBlock = 24; // the module's thread-local size (dynamic_tls_module.cpp)
constexpr std::uintptr_t kPage = 4096;

void* taken[4096];
void* volatile lost = nullptr;

} // namespace

int main(int argc, char** argv) {
    const char* mode = argc == 2 ? argv[1] : "";
    if (std::strcmp(mode, "hold") != 0 && std::strcmp(mode, "leak") != 0) {
        std::fprintf(stderr, "usage: sanitizer_dynamic_tls hold|leak\n");
        return 2;
    }
    void* module = dlopen(PELLORIN_TLS_MODULE, RTLD_NOW);
    if (module == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    auto slots = reinterpret_cast<void** (*)()>(dlsym(module, "dynamicTlsSlots"));
    // ASan hands out the blocks of one size class in rising addresses, a fixed stride apart, so
    // blocks of the module's size are taken until the next one would begin 16 bytes past a page
    // start; the module's block, allocated on its first use below, is that one.
    std::size_t count = 0;
    while (count < sizeof taken / sizeof taken[0]) {
        taken[count] = std::malloc(kBlock);
        ++count;
        if (count < 2)
            continue;
        const auto last = reinterpret_cast<std::uintptr_t>(taken[count - 1]);
        const auto stride = last - reinterpret_cast<std::uintptr_t>(taken[count - 2]);
        if (stride < kPage && (last + stride) % kPage == 16)
            break;
    }
    void** block = slots();
    if (reinterpret_cast<std::uintptr_t>(block) % kPage != 16) {
        std::fprintf(stderr, "The module's thread-local block is at %p, not 16 bytes past a page\n",
                     static_cast<void*>(block));
        return 4;
    }
    block[0] = std::malloc(64); // reachable only through the module's thread-local slot
    if (std::strcmp(mode, "leak") == 0) {
        lost = std::malloc(64);
        lost = nullptr; // the only pointer to it is gone; reported at exit
    }
    for (std::size_t i = 0; i < count; ++i)
        std::free(taken[i]);
    return 0;
}
