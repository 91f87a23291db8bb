// The command hash is a small table in one shared anonymous mapping, so that what one copy finds
// is seen by the copies forked after it without a word to the resident. Copies may run side
// by side, so an entry is claimed by one writer, filled, and then published; a published entry
// never changes, so a reader needs no lock. A dropped entry is not used again: the table is meant
// for the few programs a door runs, and when it is full the search is simply made every time.
#include "tools/path_hash.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <sys/mman.h>

namespace {

constexpr size_t SLOTS = 16;
constexpr size_t KEY_CAPACITY = 4096; // a long PATH and the names; a longer one is not kept
constexpr size_t PATH_CAPACITY = 1024;

enum SlotState : uint32_t { FREE, BEING_WRITTEN, PUBLISHED, DROPPED };

// What a reader looks at first, all together, so that a search of the table touches one page
// and only the key of the slot that may be it.
struct SlotHead {
    std::atomic<uint32_t> state;
    uint32_t key_length;
    uint32_t path_length;
    size_t key_hash;
};

struct SlotBody {
    char key[KEY_CAPACITY];
    char path[PATH_CAPACITY];
};

struct Table {
    SlotHead heads[SLOTS];
    SlotBody bodies[SLOTS];
};

Table* table = nullptr; // shared; null until share_path_hash

// The slot published for `key`, or SLOTS.
size_t published_slot(std::string_view key)
{
    const size_t hash = std::hash<std::string_view>{}(key);
    for (size_t i = 0; table != nullptr && i < SLOTS; ++i) {
        const SlotHead& head = table->heads[i];
        if (head.state.load(std::memory_order_acquire) == PUBLISHED && head.key_hash == hash &&
            std::string_view(table->bodies[i].key, head.key_length) == key)
            return i;
    }
    return SLOTS;
}

} // namespace

void share_path_hash()
{
    void* shared =
        mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    table = shared == MAP_FAILED ? nullptr : static_cast<Table*>(shared);
}

std::optional<std::string> hashed_path(std::string_view key)
{
    const size_t slot = published_slot(key);
    if (slot == SLOTS)
        return std::nullopt;
    return std::string(table->bodies[slot].path, table->heads[slot].path_length);
}

void hash_path(std::string_view key, std::string_view path)
{
    if (table == nullptr || key.size() > KEY_CAPACITY || path.size() > PATH_CAPACITY)
        return;
    forget_path(key);
    for (size_t i = 0; i < SLOTS; ++i) {
        SlotHead& head = table->heads[i];
        uint32_t free = FREE;
        if (!head.state.compare_exchange_strong(free, BEING_WRITTEN))
            continue;
        std::memcpy(table->bodies[i].key, key.data(), key.size());
        std::memcpy(table->bodies[i].path, path.data(), path.size());
        head.key_length = uint32_t(key.size());
        head.path_length = uint32_t(path.size());
        head.key_hash = std::hash<std::string_view>{}(key);
        head.state.store(PUBLISHED, std::memory_order_release);
        return;
    }
}

void forget_path(std::string_view key)
{
    for (size_t slot = published_slot(key); slot != SLOTS; slot = published_slot(key)) {
        uint32_t published = PUBLISHED;
        table->heads[slot].state.compare_exchange_strong(published, DROPPED);
    }
}
