// Address-sanitizer builds only: Mesa's OpenGL drivers and gphoto2's drivers stay loaded until the
// leak check at exit. Otherwise they are unloaded first (on SDL_Quit, and after OpenCV's camera
// probe); what they still held then looks leaked, and the stacks of those allocations point into a
// library that is gone, which no suppression can name. Every other library is closed as usual.
// Linked into each test program of that build and exported, so that it takes the place of the C
// library's dlclose for every library.
#include <cstring>

#include <dlfcn.h>
#include <link.h>

extern "C" int dlclose(void* handle) noexcept {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        (std::strstr(map->l_name, "/dri/") != nullptr ||
         std::strstr(map->l_name, "libgphoto2") != nullptr))
        return 0;
    static const auto next = reinterpret_cast<int (*)(void*)>(dlsym(RTLD_NEXT, "dlclose"));
    return next(handle);
}
