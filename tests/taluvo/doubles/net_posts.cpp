/*
 * Collects every posted packet under one mutex and reports success without sending or freeing the
 * skb. NetPosts returns a copy, so a test can read while posts still arrive.
 */
#include "net_posts.h"

#include <mutex>

namespace
{

std::mutex g_lock;
std::vector<doubles::NetPost> g_posts;

} // namespace

extern "C" NTSTATUS __wrap_IpcNetPostWrite(struct sk_buff* Skb, PMBIM_SESSION_RECORD, ULONG SessionId,
                                           ULONG HeaderWord)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_posts.push_back({Skb, SessionId, HeaderWord});
    return STATUS_SUCCESS;
}

std::vector<doubles::NetPost> doubles::NetPosts()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_posts;
}

void doubles::ClearNetPosts()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_posts.clear();
}
