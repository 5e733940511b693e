#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

#include "core/base/case_fold.h"
#include "core/update/update.h"
#include "platform/authenticode.h"

namespace corvane::update {

namespace {

const char* UNEXPECTED_PUBLISHER =
    "The downloaded installer was signed by an unexpected publisher.";

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

struct NameDeleter {
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};

// Every value of one attribute of a DER-encoded Name, as UTF-8.
std::vector<std::string> attribute_values(X509_NAME* name, int nid) {
    std::vector<std::string> values;
    for (int index = X509_NAME_get_index_by_NID(name, nid, -1); index >= 0;
         index = X509_NAME_get_index_by_NID(name, nid, index)) {
        unsigned char* text = nullptr;
        const int length =
            ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
        if (length < 0) {
            values.emplace_back();  // unreadable: never equal to a name
            continue;
        }
        values.emplace_back(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
        OPENSSL_free(text);
    }
    return values;
}

// The signer's name carries exactly one CN and exactly one O, each equal to
// the pinned publisher; a name that merely contains it does not count.
bool signed_by(const std::vector<std::uint8_t>& name_der, const std::string& publisher) {
    const unsigned char* data = name_der.data();
    std::unique_ptr<X509_NAME, NameDeleter> name(
        d2i_X509_NAME(nullptr, &data, static_cast<long>(name_der.size())));
    if (!name || data != name_der.data() + name_der.size()) return false;
    const auto common_names = attribute_values(name.get(), NID_commonName);
    const auto organisations = attribute_values(name.get(), NID_organizationName);
    return common_names.size() == 1 && organisations.size() == 1 &&
           common_names.front() == publisher && organisations.front() == publisher;
}

bool is_valid_status(std::string_view status) {
    return equal_case_folded(status, "valid");
}

}  // namespace

void UpdateService::_verify_signer(const std::string& installer_path,
                                   std::string_view expected_subject) const {
    const bool manifest_asks = !blank(expected_subject);
    if (config_.pinned_signer.empty() && !manifest_asks) return;

    platform::AuthenticodeSignature signature;
    try {
        signature = platform::read_authenticode_signature(installer_path, config_.extra_ca_file);
    } catch (const platform::SignatureQueryError& error) {
        if (error.kind() == platform::SignatureQueryError::Kind::Failed) {
            throw UpdateError("Windows could not verify the update signature.");
        }
        throw UpdateError("Windows returned an unreadable update signature response.");
    }
    if (!is_valid_status(signature.status)) {
        throw UpdateError("The downloaded installer is not signed with a valid Windows signature.");
    }
    if (!config_.pinned_signer.empty() &&
        !signed_by(signature.subject_name_der, config_.pinned_signer)) {
        throw UpdateError(UNEXPECTED_PUBLISHER);
    }
    if (manifest_asks &&
        case_fold(signature.subject).find(case_fold(expected_subject)) == std::string::npos) {
        throw UpdateError(UNEXPECTED_PUBLISHER);
    }
}

}  // namespace corvane::update
