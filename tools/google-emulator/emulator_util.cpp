/*
 * Turns bytes and text into the forms an HTTP service needs: hex digests, percent and form
 * encoding, unpadded base64url, RFC 3339 times and HTML escapes. The functions keep nothing
 * between calls, except the random engine that random_token shares between threads behind a mutex.
 * A file digest has a fixed order: new_context starts an EVP context, the caller feeds it pieces,
 * and finish closes it and returns hex. A digest that cannot be started or finished throws
 * std::runtime_error, while a malformed percent escape passes through as plain text.
 */
#include "emulator_util.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

namespace corvane::emulator {

namespace {

constexpr std::string_view URL_SAFE =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for anything but a hex digit, which lets percent_decode tell a real escape from a stray
// '%'.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string to_hex(const unsigned char* data, unsigned int length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte goes first, so 0x3f becomes "3f".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

// Lets a unique_ptr own the OpenSSL context, so it is freed even when a digest throws halfway.
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

MdContext new_context(const EVP_MD* md) {
    MdContext ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        throw std::runtime_error("The emulator could not start a digest.");
    }
    return ctx;
}

// Ends the digest; the context takes no more data afterwards. OpenSSL sets the length (16 bytes
// for MD5, 32 for SHA-256), and only that part of the larger buffer is turned into hex.
std::string finish(EVP_MD_CTX* ctx) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1) {
        throw std::runtime_error("The emulator could not finish a digest.");
    }
    return to_hex(digest.data(), length);
}

}  // namespace

std::string random_token(std::size_t length) {
    // One engine serves the whole process, and its state changes with each draw, so the lock must
    // cover the whole loop.
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    // Both bounds are inclusive, hence the -1: the 64 characters have indexes 0 to 63.
    std::uniform_int_distribution<std::size_t> pick(0, URL_SAFE.size() - 1);
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) out.push_back(URL_SAFE[pick(engine)]);
    return out;
}

std::string percent_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would make c >> 4 a negative index. Bytes are
    // encoded singly, so a two-byte UTF-8 letter becomes two escapes such as %C3%A9.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0f]);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must exist. In "%41" the test is 2 < 3 and gives 'A'; in "%4" it fails and
        // the '%' is copied as it is.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

std::map<std::string, std::string> parse_form(std::string_view body) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // A trailing '&' leaves start equal to the size, which yields one empty pair that is skipped.
    // The next start is size + 1 and ends the loop.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view pair = body.substr(start, end - start);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            // The pair is split before decoding, so an escaped '=' or '&' stays inside its key or
            // value: "a=b%26c" gives "b&c". Without '=' the whole pair is the key.
            std::string key = percent_decode(pair.substr(0, eq), true);
            std::string value =
                eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
            out.emplace(std::move(key), std::move(value));
        }
        start = end + 1;
    }
    return out;
}

std::string pkce_s256(std::string_view verifier) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(),
                   nullptr) != 1) {
        throw std::runtime_error("The emulator could not hash a code verifier.");
    }
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned int i = 0;
    for (; i + 2 < length; i += 3) {
        // Three bytes make 24 bits, read back as four 6-bit indexes into the alphabet.
        unsigned int v = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // The 32 bytes of SHA-256 give ten full groups and leave two bytes, which become three more
    // characters: 43 in all, with no '=' added.
    if (length - i == 1) {
        unsigned int v = digest[i] << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
    } else if (length - i == 2) {
        unsigned int v = (digest[i] << 16) | (digest[i + 1] << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
    }
    return out;
}

FileDigests digest_file(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) throw std::runtime_error("The emulator could not read a stored file.");
    MdContext md5 = new_context(EVP_md5());
    MdContext sha = new_context(EVP_sha256());
    std::vector<char> buffer(1 << 20);
    std::size_t n = 0;
    // One pass feeds both digests, so the file is read once, in pieces of at most 1 MiB.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
        EVP_DigestUpdate(md5.get(), buffer.data(), n);
        EVP_DigestUpdate(sha.get(), buffer.data(), n);
    }
    // fread returns 0 at the end and on an error alike. Without this test a partly read file would
    // get a digest that looks valid.
    if (std::ferror(file.get()))
        throw std::runtime_error("The emulator could not read a stored file.");
    return {finish(md5.get()), finish(sha.get())};
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string rfc3339_ms(std::int64_t ms) {
    // Rounds down for times before 1970 too, so the milliseconds stay within 0 to 999: -1 ms gives
    // second -1 and 999 ms.
    const std::int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const auto millis = static_cast<int>(ms - seconds * 1000);
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
#ifdef _WIN32
    // The Windows function takes its arguments in the opposite order to gmtime_r.
    gmtime_s(&parts, &time);
#else
    gmtime_r(&time, &parts);
#endif
    char text[96];  // room for any int the compiler cannot rule out
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  millis);
    return text;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Each input character is looked at once, so the '&' of an entity just written is not
        // escaped again.
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace corvane::emulator
