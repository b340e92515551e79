// A fixed ring of bytes, handed to the system in at most two pieces.
#include "platform/line/byte_ring.h"

#include <algorithm>

#include "support/memory.h"

namespace tvx {

// Holds bytes in one flat block where the contents are the count_ bytes from head_ on, running
// past the end to the start. Filled and Vacant only describe that layout as iovecs, and a transfer
// takes effect when Consume or Commit is told how much really moved. Allocate drops whatever was
// held before.
ByteRing::~ByteRing() {
    FreeChecked(bytes_, capacity_);
}

bool ByteRing::Allocate(std::size_t capacity) {
    FreeChecked(bytes_, capacity_);
    capacity_ = 0;
    Clear();
    if (!AllocChecked(bytes_, capacity))
        return false;
    capacity_ = capacity;
    return true;
}

int ByteRing::Filled(iovec (&pieces)[2]) const {
    if (count_ == 0)
        return 0;
    // With capacity 8, head_ 6 and count_ 5, the first piece is the 2 bytes at 6 and the second
    // the 3 bytes at 0.
    std::size_t first = std::min(count_, capacity_ - head_);
    pieces[0] = {bytes_ + head_, first};
    if (first == count_)
        return 1;
    pieces[1] = {bytes_, count_ - first};
    return 2;
}

void ByteRing::Consume(std::size_t count) {
    count_ -= count;
    // Wrap subtracts the capacity once at most, so `count` must not exceed what is held.
    head_ = count_ == 0 ? 0 : Wrap(head_ + count);
}

void ByteRing::PushBlock(const std::uint8_t* data, std::size_t count) {
    iovec pieces[2];
    const int parts = Vacant(pieces);
    std::size_t done = 0;
    for (int i = 0; i < parts && done < count; ++i) {
        const std::size_t n = std::min(count - done, pieces[i].iov_len);
        std::copy_n(data + done, n, static_cast<std::uint8_t*>(pieces[i].iov_base));
        done += n;
    }
    Commit(done);
}

int ByteRing::Vacant(iovec (&pieces)[2]) const {
    std::size_t free = Free();
    if (free == 0)
        return 0;
    std::size_t tail = Wrap(head_ + count_);
    std::size_t first = std::min(free, capacity_ - tail);
    pieces[0] = {bytes_ + tail, first};
    if (first == free)
        return 1;
    pieces[1] = {bytes_, free - first};
    return 2;
}

} // namespace tvx
