// Large working storage lent to one piece of work at a time and kept for the
// next, whichever thread asks: allocated afresh for each segment it costs
// page faults, which threads compressing side by side serialise on. A pool
// rather than thread_local objects, whose clean-up at thread exit is not
// reliable in the Windows runtime (it freed what was freed already).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace vaveza::pack {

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
