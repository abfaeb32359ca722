#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace pellomar {

// Unbounded first-in first-out queue that any thread may push to and pop from. Nobody ever waits on it:
// consumers poll with try_pop.
template <typename T> class ThreadSafeQueue {
public:
    void push(T item) {
        std::lock_guard lock(_mutex);
        _items.push_back(std::move(item));
    }

    std::optional<T> try_pop() {
        std::lock_guard lock(_mutex);
        if (_items.empty()) return std::nullopt;
        T item = std::move(_items.front());
        _items.pop_front();
        return item;
    }

    std::size_t size() const {
        std::lock_guard lock(_mutex);
        return _items.size();
    }

    bool empty() const { return size() == 0; }

private:
    mutable std::mutex _mutex;
    std::deque<T> _items;
};

} // namespace pellomar
