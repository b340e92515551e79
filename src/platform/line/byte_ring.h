// A fixed ring of bytes that one readv or writev fills or empties.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

namespace tvx {

// A fixed ring of bytes whose contents and free space are handed to one
// readv or writev as up to two pieces. An emptied ring starts again at its
// beginning, so a refill of an empty ring is one piece.
class ByteRing {
  public:
    ByteRing() = default;
    ByteRing(const ByteRing&) = delete;
    ByteRing& operator=(const ByteRing&) = delete;
    ~ByteRing();

    bool Allocate(std::size_t capacity);

    std::size_t Capacity() const { return capacity_; }
    std::size_t Count() const { return count_; }
    std::size_t Free() const { return capacity_ - count_; }
    bool Empty() const { return count_ == 0; }
    bool Full() const { return count_ == capacity_; }

    void Clear() { head_ = count_ = 0; }
    void Push(std::uint8_t byte) {
        bytes_[Wrap(head_ + count_)] = byte;
        ++count_;
    }
    std::uint8_t Peek() const { return bytes_[head_]; }
    std::uint8_t Pop() {
        std::uint8_t byte = bytes_[head_];
        // An emptied ring starts again at its beginning.
        head_ = --count_ == 0 ? 0 : Wrap(head_ + 1);
        return byte;
    }

    // The bytes held, oldest first; returns how many pieces (0 to 2).
    int Filled(iovec (&pieces)[2]) const;
    void Consume(std::size_t count);
    // The free space, in the order it fills.
    int Vacant(iovec (&pieces)[2]) const;
    void Commit(std::size_t count) { count_ += count; }
    // Appends `count` bytes; the caller has made sure they fit.
    void PushBlock(const std::uint8_t* data, std::size_t count);

  private:
    std::size_t Wrap(std::size_t index) const {
        return index >= capacity_ ? index - capacity_ : index;
    }

    std::uint8_t* bytes_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0; // the oldest byte
    std::size_t count_ = 0;
};

} // namespace tvx
