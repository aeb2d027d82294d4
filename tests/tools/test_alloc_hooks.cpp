// Stands in front of the system's operator new, so that a test can make an
// allocation fail (tools/test_alloc_hooks.hpp). Only the plain form is
// replaced; the others come to it or keep their own.
#include "tools/test_alloc_hooks.hpp"

#include <dlfcn.h>

#include <new>

namespace {

// Allocations of this thread still to succeed before one fails; -1: none.
thread_local long succeed_before_failing = -1;
thread_local bool failed = false;

bool fail_this_one() {
    if (succeed_before_failing < 0 || succeed_before_failing-- > 0) return false;
    failed = true;
    return true;
}

}  // namespace

namespace tomeva::testkit {

void fail_allocation(size_t n) {
    failed = false;
    succeed_before_failing = long(n);
}

bool allocation_failed() {
    succeed_before_failing = -1;
    return failed;
}

}  // namespace tomeva::testkit

void* operator new(std::size_t n) {
    using Allocate = void* (*)(std::size_t);
    static const auto next = reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "_Znwm"));
    if (fail_this_one()) throw std::bad_alloc();
    return next(n);
}
