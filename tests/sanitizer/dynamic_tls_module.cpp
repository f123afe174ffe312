// Address-sanitizer builds only: a library that the dynamic-TLS program opens with dlopen, so that
// its thread-local slots live in a block the C library allocates with malloc on a thread's first
// use, as the thread-local data of the OpenGL driver's LLVM (libLLVM-15.so.1, 24 bytes) does.

// 24 bytes, libLLVM-15's size: its block comes from the same size class of ASan's allocator.
extern "C" void** dynamicTlsSlots() {
    static thread_local void* slots[3];
    return slots;
}
