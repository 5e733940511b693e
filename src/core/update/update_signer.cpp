/*
 * Decides whether a downloaded installer was signed by the expected publisher. The name pinned in
 * the configuration and the subject text from the manifest each become a list of required
 * attributes, which is compared with the DER-encoded subject of the signature. The signature's
 * status must be valid before names count, and where both sources name a signer, both must be met.
 * Success returns silently; a mismatch throws UpdateError, upon which the download step deletes
 * the installer.
 */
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

// Empty text counts as blank too, so a signer_subject of spaces asks for nothing.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

struct NameDeleter {
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};

// Every value of one attribute of a DER-encoded Name, as UTF-8.
std::vector<std::string> attribute_values(X509_NAME* name, int nid) {
    std::vector<std::string> values;
    // The search starts after the index it is given, so -1 includes the first entry; a negative
    // result ends the loop.
    for (int index = X509_NAME_get_index_by_NID(name, nid, -1); index >= 0;
         index = X509_NAME_get_index_by_NID(name, nid, index)) {
        unsigned char* text = nullptr;
        const int length =
            ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
        if (length < 0) {
            // The entry still counts: one readable and one unreadable CN make two values, which
            // meets() refuses.
            values.emplace_back();  // unreadable: never equal to a name
            continue;
        }
        // The explicit length keeps embedded zero bytes, so a name with text hidden behind one
        // does not equal the shorter name.
        values.emplace_back(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
        // OpenSSL allocated this buffer for the conversion, and the string above holds its own
        // copy.
        OPENSSL_free(text);
    }
    return values;
}

using Name = std::unique_ptr<X509_NAME, NameDeleter>;

// Gives null when the bytes are not a DER Name.
Name read_name(const std::vector<std::uint8_t>& name_der) {
    const unsigned char* data = name_der.data();
    Name name(d2i_X509_NAME(nullptr, &data, static_cast<long>(name_der.size())));
    // Parsing moves `data` past what it read; anything left over means the bytes are more than one
    // Name, and the result is dropped.
    if (name && data != name_der.data() + name_der.size()) name.reset();
    return name;
}

// One attribute the signer must carry: its only value of `nid` is `value`.
struct Requirement {
    int nid = NID_undef;
    std::string value;
};

// Every requirement holds; with `ignore_case`, values compare case-folded.
bool meets(const std::vector<std::uint8_t>& name_der, const std::vector<Requirement>& wanted,
           bool ignore_case) {
    const Name name = read_name(name_der);
    // An empty list must fail here, or the loop would have nothing to test and any signer would
    // pass.
    if (!name || wanted.empty()) return false;
    for (const Requirement& requirement : wanted) {
        const auto values = attribute_values(name.get(), requirement.nid);
        // A second CN makes the signer ambiguous, so it is refused even if one of the two matches.
        if (values.size() != 1) return false;
        if (ignore_case ? !equal_case_folded(values.front(), requirement.value)
                        : values.front() != requirement.value) {
            return false;
        }
    }
    return true;
}

// The result points into the caller's text, which must outlive it.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// Keys match in any case, so "cn" and "CN" are alike. An unknown key gives NID_undef, which makes
// the whole subject text unusable.
int attribute_nid(std::string_view key) {
    const std::string folded = case_fold(key);
    if (folded == "cn") return NID_commonName;
    if (folded == "o") return NID_organizationName;
    if (folded == "ou") return NID_organizationalUnitName;
    if (folded == "c") return NID_countryName;
    if (folded == "l") return NID_localityName;
    if (folded == "s" || folded == "st") return NID_stateOrProvinceName;
    if (folded == "e") return NID_pkcs9_emailAddress;
    return NID_undef;
}

// What the manifest's signer_subject asks for. A bare name ("Palisor") is
// the publisher: the signer's CN and O. Otherwise it lists attributes as
// Windows writes a subject ("CN=Palisor, O=\"Palisor, Inc.\", C=US"), each
// of which the signer must carry as its only value of that attribute. Text
// that is neither gives nothing, which no signer meets.
std::vector<Requirement> manifest_requirements(std::string_view subject) {
    subject = trimmed(subject);
    if (subject.find('=') == std::string_view::npos) {
        // Without "=" the whole text is one name, commas included, and both CN and O must equal
        // it.
        return {{NID_commonName, std::string(subject)},
                {NID_organizationName, std::string(subject)}};
    }
    std::vector<Requirement> wanted;
    std::string part;
    bool quoted = false;
    // Turns one "key=value" part into a requirement; false means that the part is malformed. The
    // split is at the first "=", so a value may contain more of them.
    const auto finish_part = [&wanted](std::string_view text) {
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) return false;
        const int nid = attribute_nid(trimmed(text.substr(0, equals)));
        std::string_view value = trimmed(text.substr(equals + 1));
        // The size test keeps a single quote mark from counting as both the opening and the
        // closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (nid == NID_undef || value.empty()) return false;
        wanted.push_back({nid, std::string(value)});
        return true;
    };
    for (const char c : subject) {
        // Quote marks stay in the part until finish_part strips them; here they only decide
        // whether a comma separates. CN=Palisor, O="Palisor, Inc.", C=US therefore gives three
        // parts, not four.
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            // One bad part voids the whole list; skipping it would quietly ask less of the signer
            // than the manifest does.
            if (!finish_part(part)) return {};
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    // The last part has no comma after it and is finished here. A trailing comma leaves an empty
    // part, which fails, as does an unclosed quote.
    if (quoted || !finish_part(part)) return {};
    return wanted;
}

bool is_valid_status(std::string_view status) {
    return equal_case_folded(status, "valid");
}

}  // namespace

void UpdateService::_verify_signer(const std::string& installer_path,
                                   std::string_view expected_subject) const {
    const bool manifest_asks = !blank(expected_subject);
    // With neither a pin nor a manifest subject, the signature is not read at all, and the SHA-256
    // comparison made before this call stands alone.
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
    // Comes before the name tests, because the subject of an invalid signature proves nothing
    // about who signed the file.
    if (!is_valid_status(signature.status)) {
        throw UpdateError("The downloaded installer is not signed with a valid Windows signature.");
    }
    // The pin is the publisher exactly; the manifest can only ask for more.
    if (!config_.pinned_signer.empty() && !meets(signature.subject_name_der,
                                                 {{NID_commonName, config_.pinned_signer},
                                                  {NID_organizationName, config_.pinned_signer}},
                                                 false)) {
        throw UpdateError(UNEXPECTED_PUBLISHER);
    }
    // Case is ignored here, so "palisor" accepts a signer named "Palisor"; the pin above needs the
    // exact spelling.
    if (manifest_asks &&
        !meets(signature.subject_name_der, manifest_requirements(expected_subject), true)) {
        throw UpdateError(UNEXPECTED_PUBLISHER);
    }
}

}  // namespace corvane::update
