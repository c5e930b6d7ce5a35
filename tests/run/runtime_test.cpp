// The Linux module's runtime: where the C++ runtime would throw, the process
// ends with what the runtime's terminate handler prints for the uncaught
// exception, and an abort.
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <new>
#include <string>

namespace {

void huge_allocation() { ::operator delete(::operator new(std::size_t(1) << 62)); }
void huge_string() {
    std::string s;
    s.reserve(s.max_size() + 1);
}
void string_at() {
    std::string s("abc");
    (void)s.at(7);
}
void string_substr() {
    std::string s("abc");
    (void)s.substr(9);
}

TEST(ModuleRuntime, EndsAsTheTerminateHandlerWould) {
    struct Case {
        void (*run)();
        const char* message;
    } cases[] = {
        {huge_allocation, "std::bad_alloc'\n  what\\(\\):  std::bad_alloc\n"},
        {huge_string, "std::length_error'\n  what\\(\\):  basic_string::_M_create\n"},
        {string_at, "std::out_of_range'\n  what\\(\\):  basic_string::at: __n \\(which is 7\\) >= this->size\\(\\) "
                    "\\(which is 3\\)\n"},
        {string_substr, "std::out_of_range'\n  what\\(\\):  basic_string::substr: __pos \\(which is 9\\) > "
                        "this->size\\(\\) \\(which is 3\\)\n"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        std::string expected = std::string("^terminate called after throwing an instance of '") + c.message + "$";
        EXPECT_EXIT(c.run(), testing::KilledBySignal(SIGABRT), expected) << c.message;
    }
}

TEST(ModuleRuntime, AllocatesAndFrees) {
    // Nothing asked for is still a distinct block.
    void* none = ::operator new(0);
    void* other = ::operator new(0);
    EXPECT_NE(nullptr, none);
    EXPECT_NE(none, other);
    ::operator delete(none);
    ::operator delete(other);
    std::string text(100000, 'x');
    EXPECT_EQ('x', text[99999]);
}

}  // namespace
