// The few pieces of the C++ runtime the Linux module uses, so that it loads
// no C++ library at start-up (whose dynamic linking cost more than a whole
// run of a small archive). The module is built without exceptions: where
// the runtime would throw, it ends the process with the words its
// terminate handler would have printed for the uncaught exception.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void end_uncaught(const char* type, const char* what) {
    fprintf(stderr, "terminate called after throwing an instance of '%s'\n  what():  %s\n", type, what);
    abort();
}

void* allocate(std::size_t size) {
    void* p = malloc(size ? size : 1);  // never null, even for nothing
    if (!p) end_uncaught("std::bad_alloc", "std::bad_alloc");
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }

// Called by the standard containers' inline code.
namespace std {
void __throw_bad_alloc() { end_uncaught("std::bad_alloc", "std::bad_alloc"); }
void __throw_bad_array_new_length() { end_uncaught("std::bad_array_new_length", "std::bad_array_new_length"); }
void __throw_length_error(const char* what) { end_uncaught("std::length_error", what); }
void __throw_logic_error(const char* what) { end_uncaught("std::logic_error", what); }
void __throw_out_of_range_fmt(const char* format, ...) {
    char what[1024];
    va_list values;
    va_start(values, format);
    vsnprintf(what, sizeof what, format, values);
    va_end(values);
    end_uncaught("std::out_of_range", what);
}
}  // namespace std
