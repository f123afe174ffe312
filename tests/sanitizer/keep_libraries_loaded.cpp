// Address-sanitizer builds only: dlclose does nothing, so every library a test loads stays mapped
// until the leak check at exit. Mesa's OpenGL driver (on SDL_Quit) and gphoto2's USB driver (after
// OpenCV's camera probe) are otherwise unloaded first; what they still held then looks leaked,
// and the stacks of those allocations point into a library that is gone, which no suppression
// can name. Linked into each test program of that build and exported, so it takes the place of
// the C library's dlclose for every library.
extern "C" int dlclose(void*) {
    return 0;
}
