// Spare nodes of the host's containers: reused for the next insertion, and what an erased element held
// let go at once rather than when its node is used again.
#include <gtest/gtest.h>

#include <host/node_cache.h>

#include <map>
#include <memory>
#include <set>
#include <unordered_map>

namespace
{

TEST(NodeCache, AnErasedNodeIsTheNextInsertedOneAndKeepsTheContainerOrdered)
{
    std::multimap<long, int> timers;
    host::NodeCache<std::multimap<long, int>> nodes;
    auto first = nodes.Insert(timers, 30L, 1);
    const void* node = &*first;
    nodes.Insert(timers, 10L, 2);
    nodes.Erase(timers, first);
    auto again = nodes.Insert(timers, 20L, 3);
    EXPECT_EQ(&*again, node); // the same block
    EXPECT_EQ(timers.size(), 2u);
    EXPECT_EQ(timers.begin()->second, 2);
    EXPECT_EQ(std::next(timers.begin())->first, 20L);

    std::set<int*> sent;
    host::NodeCache<std::set<int*>> sentNodes;
    int a = 0, b = 0;
    sentNodes.Insert(sent, &a);
    EXPECT_TRUE(sentNodes.EraseKey(sent, &a));
    EXPECT_FALSE(sentNodes.EraseKey(sent, &a));
    EXPECT_EQ(*sentNodes.Insert(sent, &b), &b);
    EXPECT_EQ(sentNodes.Insert(sent, &b), sent.find(&b)); // a key already there: its position
    EXPECT_EQ(sent.size(), 1u);
}

TEST(NodeCache, WhatAnErasedElementHeldGoesWithIt)
{
    std::unordered_map<int, std::shared_ptr<int>> held;
    host::NodeCache<std::unordered_map<int, std::shared_ptr<int>>> nodes;
    auto value = std::make_shared<int>(7);
    nodes.Insert(held, 1, value);
    EXPECT_EQ(value.use_count(), 2);
    EXPECT_TRUE(nodes.EraseKey(held, 1));
    EXPECT_EQ(value.use_count(), 1); // not kept alive by the spare node
    nodes.Insert(held, 2, value);
    EXPECT_EQ(held.at(2), value);
}

} // namespace
