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
#else
#include <cpuid.h>
#endif

namespace vaveza::detail {

// The set the decoder's second loop is built for: bmi, bmi2 and movbe.
// (The compiler's built-in check does not know movbe: there the processor
// is asked itself.)
inline bool cpu_has_bmi_movbe() {
#ifdef VAVEZA_CPU_FROM_LOADER
    return CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2) && CPU_FEATURE_ACTIVE(MOVBE);
#else
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_MOVBE)) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_BMI) && (b & bit_BMI2);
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
