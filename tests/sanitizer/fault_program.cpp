// Sanitizer builds only: a stand-in for the pellorin program that commits one deliberate fault,
// named by its only argument, and otherwise ends with 0 like a passing run. The exit-code test
// runs it through the same helper that runs the program, so the sanitizer's exit code that test
// programs see is checked on a real child process.
//   heap-overflow, leak, undefined   (address and undefined-behaviour sanitizers)
//   race                             (thread sanitizer)
//   none                             no fault: ends with 0
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Volatile, so that the compiler cannot see through the faults and drop them.
volatile int kOne = 1;
char* volatile buffer = nullptr;
void* volatile lost = nullptr;
int shared = 0; // written by two threads with no lock: the race

[[gnu::noinline]] void faultProgramIncrement() {
    shared += 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string fault = argc == 2 ? argv[1] : "";
    if (fault == "heap-overflow") {
        buffer = static_cast<char*>(std::malloc(8));
        std::memset(buffer, 0, 8 + kOne); // one byte past the end
        std::free(buffer);
    } else if (fault == "leak") {
        lost = std::malloc(64);
        lost = nullptr; // the only pointer to it is gone; reported at exit
    } else if (fault == "undefined") {
        int big = 0x7fffffff;
        big += kOne; // signed overflow
        std::printf("%d\n", big);
    } else if (fault == "race") {
        std::thread other(faultProgramIncrement);
        faultProgramIncrement();
        other.join();
    } else if (fault != "none") {
        std::fprintf(stderr, "usage: sanitizer_fault heap-overflow|leak|undefined|race|none\n");
        return 2;
    }
    return 0;
}
