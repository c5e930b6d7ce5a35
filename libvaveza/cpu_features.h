// What the processor offers, for the loops built twice (x86-64 only). With
// glibc the answers are those its loader found at start-up: the compiler
// runtime's own start-up asks the processor again, question by question,
// and under a hypervisor each question is a trap: together they cost the
// run of a small archive more than its own work.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
// (glibc's header declares C's _Bool, which only g++ takes in C++.)
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#define VAVEZA_CPU_FROM_LOADER 1
#endif

namespace vaveza::detail {

inline bool cpu_has_bmi2() {
#ifdef VAVEZA_CPU_FROM_LOADER
    return CPU_FEATURE_ACTIVE(BMI2);
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2");
#endif
}

inline bool cpu_has_pclmul() {
#ifdef VAVEZA_CPU_FROM_LOADER
    return CPU_FEATURE_ACTIVE(PCLMULQDQ) && CPU_FEATURE_ACTIVE(SSE2);
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
#endif
}

}  // namespace vaveza::detail
#endif
