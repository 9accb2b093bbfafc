// Context of one branch of a conversation with N turns, each turn holding two candidate
// messages; every other turn has its second candidate picked.
#include <benchmark/benchmark.h>

#include "tavik/memory/memory.hpp"

namespace {

using namespace tavik::memory;

// Fills branch 1 with alternating roles: for 4 nodes, 0 and 2 are User, 1 and 3 Assistant. The
// returned reference points into `store`, which must outlive it.
Conversation& build(ConversationMemory& store, std::int64_t nodes) {
    Conversation& c = *store.get(store.create("bench"));
    for (std::int64_t i = 0; i < nodes; ++i) {
        std::uint64_t n = c.append(1, i % 2 ? Role::Assistant : Role::User);
        (void)c.add_message(n, MemoryMessage::make(Role::User, "first"));
        (void)c.add_message(n, MemoryMessage::make(Role::User, "second"));
        // The pick takes the last message in the conversation, so it has to follow the second add.
        if (i % 2) c.node(n)->picked_message_id = c.messages.back().id;
    }
    return c;
}

void BM_Context(benchmark::State& state) {
    ConversationMemory store;
    Conversation& c = build(store, state.range(0));
    for (auto _ : state) {
        auto ctx = c.context(1);
        benchmark::DoNotOptimize(ctx.data());
    }
    // Counts turns, not calls: 50 passes over 1000 turns report 50,000 items, which makes the two
    // sizes comparable per turn.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Context)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The context is rebuilt inside the loop, so the time beyond BM_Context is roughly what building
// the request adds.
void BM_ContextAndRequest(benchmark::State& state) {
    ConversationMemory store;
    Conversation& c = build(store, state.range(0));
    const std::vector<MemoryMessage> fresh = {MemoryMessage::make(Role::User, "next")};
    for (auto _ : state) {
        auto req = build_chat_request(fresh, c.context(1));
        benchmark::DoNotOptimize(req.context_messages.data());
    }
}
BENCHMARK(BM_ContextAndRequest)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
