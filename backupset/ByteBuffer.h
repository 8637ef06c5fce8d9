#pragma once
// A byte vector that does not zero what it grows by. The buffers of the chunk writers are
// grown to their worst case (a chunk's room for compressed output, a chunk being filled) and
// then written by the compressor or the caller: zeroing them first would cost a pass over the
// memory for nothing, chunk after chunk. Bytes not yet written hold unspecified values.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace quendel {

template <typename T>
class UninitializedAllocator : public std::allocator<T> {
public:
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    // Value-initialisation (what resize does) becomes default-initialisation: no zeroing.
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

using ByteBuffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

}  // namespace quendel
