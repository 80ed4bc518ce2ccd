// The storage emulator's multi-lane MD5 against OpenSSL's, for message counts
// that fill no pass, exactly one, and some and a part, and for the lengths
// where the padding takes one chunk or two.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "LaneMd5.h"

namespace {

TEST(LaneMd5, EveryLaneEqualsOpenSslMd5)
{
    const size_t stride = 4096 + 8;  // the messages need not be aligned
    const size_t maxCount = 3 * 32 + 5;
    std::vector<BYTE> data(stride * maxCount + 3);
    std::mt19937 rng(11);
    for (BYTE& b : data) b = static_cast<BYTE>(rng());
    const BYTE* base = data.data() + 3;
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 512, 4096}) {
        for (size_t count : {1, 3, 4, 8, 15, 16, 17, 32, 33, 101}) {
            SCOPED_TRACE(std::to_string(count) + " messages of " + std::to_string(len) + " bytes");
            std::vector<BYTE> out(16 * count);
            storageemu::md5Lanes(base, stride, len, count, out.data());
            for (size_t k = 0; k < count; ++k) {
                BYTE want[16];
                EVP_Digest(base + k * stride, len, want, nullptr, EVP_md5(), nullptr);
                ASSERT_EQ(std::vector<BYTE>(want, want + 16), std::vector<BYTE>(&out[16 * k], &out[16 * k] + 16))
                    << "message " << k;
            }
        }
    }
}

}  // namespace
