// SHA-256 and HMAC-SHA256, for the MMC card model's replay-protected memory block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class sha256 {
public:
    static constexpr size_t digest_bytes = 32, block_bytes = 64;
    sha256();
    void update(const uint8_t *data, size_t len);
    void final(uint8_t out[digest_bytes]);

private:
    void block(const uint8_t *p);
    uint32_t h_[8];
    uint8_t buf_[block_bytes];
    size_t fill_ = 0;
    uint64_t total_ = 0;
};

// HMAC-SHA256 of data under key.
void hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *data, size_t len, uint8_t out[32]);

} // namespace sim
