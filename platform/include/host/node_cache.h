// Spare nodes of a node-based container (set, map, multimap and their unordered kin) kept for its next
// insertions: a container that grows and shrinks with every request (a timer set again, a request
// presented or sent) then makes no heap block once it has held its high-water mark. The cache is
// guarded by whatever guards its container.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

namespace host
{

template <class Container, size_t Capacity = 8> class NodeCache
{
  public:
    using Node = typename Container::node_type;
    using Iterator = typename Container::iterator;

    // Inserts (value) or (key, mapped) into `container`; the position of the element, or of the one
    // that held the key already in a container of unique keys.
    template <class... Args> Iterator Insert(Container& container, Args&&... args)
    {
        if (count_ == 0)
            return Position(container.emplace(std::forward<Args>(args)...));
        Node node = std::move(spare_[--count_]);
        Fill(node, std::forward<Args>(args)...);
        return Position(container.insert(std::move(node)));
    }

    // Takes the element at `it` out, keeping its node; the element after it.
    Iterator Erase(Container& container, Iterator it)
    {
        Iterator next = std::next(it);
        Node node = container.extract(it);
        if (count_ < Capacity) {
            // What the element held goes now, not when its node is used again.
            if constexpr (requires { node.mapped(); })
                node.mapped() = typename Container::mapped_type{};
            spare_[count_++] = std::move(node);
        }
        return next;
    }

    // Takes out the element with `key` (one of them, in a multi-container); whether there was one.
    template <class Key> bool EraseKey(Container& container, const Key& key)
    {
        auto it = container.find(key);
        if (it == container.end())
            return false;
        Erase(container, it);
        return true;
    }

  private:
    template <class Value> static void Fill(Node& node, Value&& value) { node.value() = std::forward<Value>(value); }
    template <class Key, class Mapped> static void Fill(Node& node, Key&& key, Mapped&& mapped)
    {
        node.key() = std::forward<Key>(key);
        node.mapped() = std::forward<Mapped>(mapped);
    }

    // emplace and insert(node) answer an iterator, a pair or an insert_return_type by container.
    template <class Result> static Iterator Position(Result&& result)
    {
        if constexpr (std::is_convertible_v<Result, Iterator>)
            return result;
        else if constexpr (requires { result.position; })
            return result.position;
        else
            return result.first;
    }

    std::array<Node, Capacity> spare_{};
    size_t count_ = 0;
};

} // namespace host
