/*
 * Checks that protected data carries a fixed header and can be turned back into the original
 * bytes, and that unsuitable input raises a SystemError with a readable message. The refusal cases
 * start from plain text or from a valid sealed value that is cut or altered in one place.
 */
#include "platform/data_protection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/system_error.h"

namespace corvane::platform {
namespace {

using ::testing::StartsWith;

// The length is given because the eighth byte is a NUL, at which a plain string conversion would
// stop.
constexpr std::string_view MAGIC{"CVPROT1\0", 8};

void expect_decrypt_error(std::string_view data, const std::string& label) {
    try {
        unprotect_data(data);
        ADD_FAILURE() << label << ": no error";
    } catch (const SystemError& error) {
        EXPECT_THAT(error.what(), StartsWith("The protected data could not be decrypted: "))
            << label;
    }
}

TEST(DataProtection, DpapiRoundTripBehindTheHeader) {
    const std::string texts[] = {"", "secret \xE2\x82\xAC", std::string("nul\0inside\xff", 11),
                                 std::string(100000, 'x')};
    for (const std::string& plain : texts) {
        const std::string sealed = protect_data(plain);
        EXPECT_TRUE(is_protected_data(sealed));
        EXPECT_EQ(sealed.substr(0, 8), MAGIC);
        // The scheme byte follows the eight magic bytes, so the sealed content begins at offset 9.
        EXPECT_EQ(sealed[8], 2) << "scheme byte";
        EXPECT_EQ(unprotect_data(sealed), plain);
    }
}

TEST(DataProtection, ForeignOrDamagedDataIsRefused) {
    const std::string sealed = protect_data("the refresh token");
    expect_decrypt_error(R"({"token": "plain"})", "plain file");
    expect_decrypt_error(sealed.substr(0, 9), "header only");
    expect_decrypt_error(sealed.substr(0, sealed.size() / 2), "truncated");
    // The blob ends with its signature.
    std::string tampered = sealed;
    // Flipping one bit guarantees a different byte, whatever the signature ended with.
    tampered[tampered.size() - 1] = static_cast<char>(tampered.back() ^ 0x01);
    expect_decrypt_error(tampered, "last byte changed");
    std::string other_scheme = sealed;
    other_scheme[8] = 1;
    expect_decrypt_error(other_scheme, "other scheme");
}

}  // namespace
}  // namespace corvane::platform
