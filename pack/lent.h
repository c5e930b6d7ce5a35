// Large working storage lent to one piece of work at a time and kept for the
// next, whichever thread asks: allocated afresh for each segment it costs
// page faults, which threads compressing side by side serialise on. A pool
// rather than thread_local objects, whose clean-up at thread exit is not
// reliable in the Windows runtime (it freed what was freed already).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "pack/system_io.h"

namespace vaveza::pack {

// A fixed number of zeroed elements in pages of their own (sys_alloc_pages),
// for the large buffers each thread keeps.
template <class T>
class PageBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    PageBuffer() = default;
    explicit PageBuffer(size_t n) : n_(n) {
        item_ = static_cast<T*>(sys_alloc_pages(n * sizeof(T)));
        if (!item_) throw std::bad_alloc();
    }
    PageBuffer(PageBuffer&& o) noexcept : item_(std::exchange(o.item_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    PageBuffer& operator=(PageBuffer&& o) noexcept {
        std::swap(item_, o.item_);
        std::swap(n_, o.n_);
        return *this;
    }
    ~PageBuffer() { sys_free_pages(item_, n_ * sizeof(T)); }

    T* data() const { return item_; }
    size_t size() const { return n_; }
    T& operator[](size_t i) const { return item_[i]; }

private:
    T* item_ = nullptr;
    size_t n_ = 0;
};

template <class T>
class Lent {
public:
    Lent() {
        {
            std::lock_guard<std::mutex> hold(pool().lock);
            if (!pool().kept.empty()) {
                item_ = std::move(pool().kept.back());
                pool().kept.pop_back();
                return;
            }
        }
        item_ = std::make_unique<T>();
    }
    ~Lent() {
        std::lock_guard<std::mutex> hold(pool().lock);
        pool().kept.push_back(std::move(item_));
    }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

    T& operator*() const { return *item_; }
    T* operator->() const { return item_.get(); }

private:
    struct Pool {
        std::mutex lock;
        std::vector<std::unique_ptr<T>> kept;
    };
    static Pool& pool() {
        static Pool p;
        return p;
    }
    std::unique_ptr<T> item_;
};

}  // namespace vaveza::pack
