/*
 * Judges a file's signature with the osslsigncode tool and OpenSSL. read_authenticode_signature
 * first extracts the signature into a scratch folder, reads the signer's subject from it, and then
 * runs the tool again to verify the file. The subject is filled in before the verification, so a
 * signature with a status other than "Valid" can still name a signer. The scratch folder must
 * outlive both runs, because it holds the extracted signature and the combined root certificates.
 */
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/authenticode.h"
#include "platform/os_error.h"
#include "platform/process.h"

namespace corvane::platform {
namespace {

// Debian's tool and trust bundle, by full path.
constexpr const char* SIGNATURE_TOOL = "/usr/bin/osslsigncode";
constexpr const char* SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt";

// A private folder for the query's files, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "corvane-sig-XXXXXX").string();
        // mkdtemp writes the name it chose over the X characters in `pattern` and creates the
        // folder with access for the owner only. If it fails, the constructor throws and the
        // destructor does not run.
        if (mkdtemp(pattern.data()) == nullptr) {
            detail::throw_errno("Could not create a folder for the signature query", errno);
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file does not set bad(), so an empty file is a success with empty
    // text; is_open() tells it from a file that could not be opened.
    ok = !in.bad() && in.is_open();
    return text;
}

// The system's roots followed by the extra ones, in one file for -CAfile.
std::string combined_roots(const ScratchFolder& scratch, const std::string& extra) {
    bool ok = false;
    const std::string extra_text = read_file(extra, ok);
    if (!ok) {
        throw SystemError("Could not read the extra trusted certificates in " + extra + ".");
    }
    std::string system_text;
    if (std::filesystem::exists(SYSTEM_ROOTS)) system_text = read_file(SYSTEM_ROOTS, ok);
    const auto path = scratch.path() / "roots.pem";
    std::ofstream out(path, std::ios::binary);
    // The newline between the two texts keeps the last line of one bundle from running into the
    // first line of the next when the final line break is missing.
    out << system_text << "\n" << extra_text << "\n";
    // Closing flushes the buffer, so a write error such as a full disk may only show in the
    // stream's state afterwards.
    out.close();
    if (!out)
        throw SystemError("Could not prepare the trusted certificates for the signature query.");
    return path.string();
}

struct Pkcs7Deleter {
    void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};

// The first signer's certificate subject from a DER PKCS#7 signature.
void read_signer(const std::string& der, AuthenticodeSignature& signature) {
    // d2i_PKCS7 moves the pointer it is given, so it gets this local one.
    const auto* data = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS7, Pkcs7Deleter> p7(
        d2i_PKCS7(nullptr, &data, static_cast<long>(der.size())));
    if (!p7 || !PKCS7_type_is_signed(p7.get())) {
        throw SignatureQueryError(SignatureQueryError::Kind::Unreadable,
                                  "The file's signature could not be read.");
    }
    // The stack belongs to this function but the certificates in it still belong to `p7`. That is
    // why only the stack is freed, and `name` is valid only while `p7` lives.
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
    if (signers == nullptr || sk_X509_num(signers) < 1) {
        sk_X509_free(signers);
        return;  // no signer certificate: empty subject
    }
    X509_NAME* name = X509_get_subject_name(sk_X509_value(signers, 0));
    // Starting from null makes i2d_X509_NAME allocate the buffer, which must then be released with
    // OPENSSL_free.
    unsigned char* encoded = nullptr;
    const int length = i2d_X509_NAME(name, &encoded);
    if (length > 0) signature.subject_name_der.assign(encoded, encoded + length);
    OPENSSL_free(encoded);
    // The order and separators Windows uses: "CN=..., O=..., C=...".
    BIO* text = BIO_new(BIO_s_mem());
    if (text != nullptr) {
        // XN_FLAG_DN_REV turns the stored order around: a name encoded as C=DE, O=Example, CN=App
        // reads "CN=App, O=Example, C=DE".
        X509_NAME_print_ex(text, name, 0,
                           XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV | XN_FLAG_FN_SN |
                               ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_ESC_CTRL);
        char* bytes = nullptr;
        // `bytes` points into the BIO's own memory, so the text is copied before BIO_free.
        const long size = BIO_get_mem_data(text, &bytes);
        if (size > 0) signature.subject.assign(bytes, static_cast<std::size_t>(size));
        BIO_free(text);
    }
    sk_X509_free(signers);
}

}  // namespace

AuthenticodeSignature read_authenticode_signature(const std::string& path,
                                                  const std::string& extra_roots_pem_file) {
    ScratchFolder scratch;
    AuthenticodeSignature signature;

    const auto extracted = scratch.path() / "signature.der";
    const CapturedRun extract = run_and_capture(
        {SIGNATURE_TOOL, "extract-signature", "-in", path, "-out", extracted.string()});
    bool ok = false;
    // Any failed extraction ends as "NotSigned", with both subject fields empty and no
    // verification run.
    const std::string der = extract.exit_code == 0 ? read_file(extracted, ok) : std::string();
    if (!ok || der.empty()) {
        signature.status = "NotSigned";
        return signature;
    }
    read_signer(der, signature);

    std::vector<std::string> verify{SIGNATURE_TOOL, "verify", "-in", path};
    if (!extra_roots_pem_file.empty()) {
        verify.push_back("-CAfile");
        verify.push_back(combined_roots(scratch, extra_roots_pem_file));
    }
    const CapturedRun run = run_and_capture(verify);
    // The line breaks on both sides make this match a whole line, not the same words inside a
    // longer one.
    const bool verified = run.output.find("\nSignature verification: ok\n") != std::string::npos;
    // "Valid" needs both signs, exit code 0 and the success line. Code 0 without the line is an
    // error, not a status.
    if (run.exit_code == 0) {
        if (!verified) {
            throw SignatureQueryError(SignatureQueryError::Kind::Unreadable,
                                      "The signature check returned an unreadable answer.");
        }
        signature.status = "Valid";
    } else if (run.output.find("MISMATCH") != std::string::npos) {
        signature.status = "HashMismatch";
    } else {
        // Every other failed verification lands here; the tool's own reason is not passed on.
        signature.status = "UnknownError";
    }
    return signature;
}

}  // namespace corvane::platform
