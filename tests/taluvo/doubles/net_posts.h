// Takes the session binding's transmit over: records each packet posted (session, header word and the
// skb) and keeps it in flight until the test completes it.
// Wraps: IpcNetPostWrite
#pragma once

#include <vector>

#include "IpcNet.h"

namespace doubles
{

struct NetPost {
    struct sk_buff* skb;
    ULONG session;
    ULONG header;
};

std::vector<NetPost> NetPosts();
void ClearNetPosts();

} // namespace doubles
