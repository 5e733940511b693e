// The signer check with real Authenticode signatures: copies of a tiny
// Windows program signed by osslsigncode with certificates of a test CA. On
// Linux they are signed here and judged by osslsigncode; the Windows build
// signs them while it builds, and Windows judges them, the test CA made a
// trusted root of the user for the test's length.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/update/update.h"
#include "core/update/update_test_support.h"
#include "platform/authenticode.h"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;

// The two messages tell apart a file whose signature does not hold from one that is validly signed
// by the wrong name.
const char* NOT_VALID = "The downloaded installer is not signed with a valid Windows signature.";
const char* UNEXPECTED = "The downloaded installer was signed by an unexpected publisher.";

// Signing is slow and needs outside tools, so the files are made once for the suite and shared by
// its tests, which only read them. A null shared means that the files could not be prepared.
class SignedInstallers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
#ifdef _WIN32
        const fs::path signed_folder = CORVANE_SIGNED_FIXTURES;
        // This one file stands for the whole set. Returning here leaves shared null, which SetUp
        // reports as a failure.
        if (!fs::exists(signed_folder / "publisher.exe")) return;
        shared = new Shared;
        shared->root = std::make_unique<testing::TrustedRoot>((signed_folder / "ca.pem").string());
        // The files are already signed here, so the subject is ignored. The parameter is kept so
        // that both platforms can share the calls below; a subject changed there has no effect on
        // this branch.
        auto sign_as = [&](const std::string& stem, const testing::NameParts&) {
            const fs::path out = shared->folder.path() / (stem + ".exe");
            fs::copy_file(signed_folder / (stem + ".exe"), out);
            return out.string();
        };
#else
        // Without the unsigned program or the signing tool shared stays null, and SetUp skips each
        // test.
        if (std::string(CORVANE_TINY_INSTALLER).empty() || !fs::exists("/usr/bin/osslsigncode")) {
            return;
        }
        shared = new Shared;
        const std::string tiny = CORVANE_TINY_INSTALLER;
        auto sign_as = [&](const std::string& stem, const testing::NameParts& subject) {
            const std::string out = (shared->folder.path() / (stem + ".exe")).string();
            testing::sign_installer(tiny, out, shared->pki.code_signing_files(stem, subject));
            return out;
        };
#endif
        shared->publisher =
            sign_as("publisher", {{"C", "US"}, {"O", "Palisor"}, {"CN", "Palisor"}});
        shared->other = sign_as("other", {{"O", "Someone Else"}, {"CN", "Someone Else"}});
        // The right name followed by more words, which a search for contained text or a common
        // beginning would accept.
        shared->lookalike =
            sign_as("lookalike", {{"O", "Palisor Evil Ltd"}, {"CN", "Palisor Evil Ltd"}});
        // This certificate has the expected CN under a foreign O, and the next has the name only
        // in its OU. They catch a check that looks at one attribute, or at any attribute.
        shared->mixed = sign_as("mixed", {{"O", "Evil"}, {"CN", "Palisor"}});
        shared->unit_only =
            sign_as("unit-only", {{"O", "Evil"}, {"OU", "Palisor"}, {"CN", "Evil"}});
        // The publisher's CN and O first, then a second one of them.
        shared->second_cn =
            sign_as("second-cn", {{"O", "Palisor"}, {"CN", "Palisor"}, {"CN", "Evil"}});
        shared->second_o =
            sign_as("second-o", {{"O", "Palisor"}, {"O", "Evil"}, {"CN", "Palisor"}});
        shared->unsigned_copy = (shared->folder.path() / "unsigned.exe").string();
        fs::copy_file(CORVANE_TINY_INSTALLER, shared->unsigned_copy);
        // One byte of the code changed after signing.
        shared->tampered = (shared->folder.path() / "tampered.exe").string();
        // The change is made to a copy, so the publisher's file keeps its valid signature for the
        // other tests.
        fs::copy_file(shared->publisher, shared->tampered);
        std::fstream file(shared->tampered, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(0x400);
        const char byte = static_cast<char>(file.get());
        // Reading moved the position on to 0x401, so it is set back to overwrite the same byte. A
        // file stream also needs a seek between reading and writing.
        file.seekp(0x400);
        // XOR with a value other than zero changes any byte, for example 0x00 to 0x5a, so the file
        // is sure to differ. The stream is closed, and the byte written out, when the function
        // ends.
        file.put(static_cast<char>(byte ^ 0x5a));
    }
    // Deleting null does nothing, so this also holds after an early return from the setup.
    // Resetting the pointer lets a repeated run start from the same state.
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    // A failed assertion or a skip here keeps the test body from running, so the bodies can use
    // shared without checking it. The null check must come before the look at the root. Windows
    // fails where other systems skip, because there the build has to supply the files.
    void SetUp() override {
#ifdef _WIN32
        ASSERT_NE(shared, nullptr) << "the build signed no installers";
        ASSERT_TRUE(shared->root->trusted()) << "the test CA could not be trusted";
#else
        if (shared == nullptr) GTEST_SKIP() << "needs osslsigncode and the mingw-w64 compiler";
#endif
    }

    // Leaving out the test CA gives a service that has only the system's trust to go by.
    static UpdateService service(const std::string& pinned, bool trust_test_ca = true) {
        UpdateServiceConfig config;
        config.manifest_url = "https://127.0.0.1/updates/corvane.json";
        config.pinned_signer = pinned;
        if (trust_test_ca) config.extra_ca_file = shared->pki.ca_file();
        return UpdateService(config);
    }

    // An empty result means that the signer was accepted, so an empty error in the tables below
    // stands for acceptance.
    static std::string error_of(const UpdateService& service, const std::string& path,
                                const std::string& expected_subject) {
        try {
            service._verify_signer(path, expected_subject);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    // The order of members matters: pki is built from the folder's path, so folder comes first.
    // Destruction runs the other way, so the trusted root and pki are gone before the folder is.
    struct Shared {
        testing::TempFolder folder;
        testing::TestPki pki{folder.path()};
        std::string publisher, other, lookalike, mixed, unit_only, second_cn, second_o,
            unsigned_copy, tampered;
#ifdef _WIN32
        // A pointer, because the root is created from the certificate file only after Shared
        // itself exists.
        std::unique_ptr<testing::TrustedRoot> root;
#endif
    };
    static Shared* shared;
};

// Starting at null is what lets SetUp recognise a setup that returned early.
SignedInstallers::Shared* SignedInstallers::shared = nullptr;

TEST_F(SignedInstallers, ThePlatformReadsStatusAndSubject) {
    const auto signature =
        platform::read_authenticode_signature(shared->publisher, shared->pki.ca_file());
    EXPECT_EQ(signature.status, "Valid");
    // The attributes were given as C, O, CN and are read back in reverse, the way Windows writes a
    // subject.
    EXPECT_EQ(signature.subject, "CN=Palisor, O=Palisor, C=US");
    EXPECT_FALSE(signature.subject_name_der.empty());
    EXPECT_EQ(platform::read_authenticode_signature(shared->unsigned_copy).status, "NotSigned");
    // The test CA is passed here too, so the changed byte and not an unknown issuer accounts for
    // the status.
    EXPECT_EQ(platform::read_authenticode_signature(shared->tampered, shared->pki.ca_file()).status,
              "HashMismatch");
#ifndef _WIN32
    // Windows trusts its own store only, where this test put the CA.
    EXPECT_NE(platform::read_authenticode_signature(shared->publisher).status, "Valid");
#endif
}

// With a pin, a signer needs both CN and O equal to it. The manifest's subject is a further
// condition: naming "Someone Else" does not help the file that Someone Else signed, and it makes
// the publisher's own file fail. "cn=palisor" passes, so case does not count in the attribute's
// name or its value.
TEST_F(SignedInstallers, APinnedPublisherMustBeCnAndOExactly) {
    const auto pinned = service("Palisor");
    const struct {
        std::string path;
        std::string manifest_subject;
        std::string error;
    } cases[] = {
        {shared->publisher, "", ""},
        {shared->publisher, "cn=palisor", ""},
        {shared->publisher, "O=Someone Else", UNEXPECTED},  // the manifest adds, never removes
        {shared->other, "", UNEXPECTED},
        {shared->other, "Someone Else", UNEXPECTED},
        {shared->lookalike, "", UNEXPECTED},
        {shared->lookalike, "Palisor", UNEXPECTED},
        {shared->mixed, "", UNEXPECTED},
        {shared->second_cn, "", UNEXPECTED},
        {shared->second_o, "", UNEXPECTED},
        {shared->unsigned_copy, "", NOT_VALID},
        {shared->unsigned_copy, "   ", NOT_VALID},
        {shared->tampered, "", NOT_VALID},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(pinned, c.path, c.manifest_subject), c.error)
            << fs::path(c.path).filename() << " with '" << c.manifest_subject << "'";
    }
#ifndef _WIN32
    // A chain the system does not trust is no valid signature.
    EXPECT_EQ(error_of(service("Palisor", false), shared->publisher, ""), NOT_VALID);
#endif
}

// Without a pin, a blank subject asks for nothing, and even the unsigned file passes. Any other
// subject first requires a valid signature and then a matching name.
TEST_F(SignedInstallers, WithoutAPinTheManifestDecides) {
    const auto open = service("");
    // A bare name must equal both CN and O, so "Palisor" fails for mixed, whose O is Evil. A list
    // of attributes must match in every part: "CN=Palisor, C=DE" fails on the country alone.
    // Spaces around the parts and quotes around a value are dropped. An unknown attribute or an
    // unclosed quote refuses the file instead of being skipped. "CN=Palisor" fails for second_cn
    // because that signer has a second CN, Evil.
    const struct {
        std::string path;
        std::string manifest_subject;
        std::string error;
    } cases[] = {
        {shared->unsigned_copy, "", ""},
        {shared->unsigned_copy, " \t ", ""},
        {shared->unsigned_copy, "Palisor", NOT_VALID},
        {shared->tampered, "Palisor", NOT_VALID},
        {shared->publisher, "PALISOR", ""},
        {shared->other, "Palisor", UNEXPECTED},
        // A name is the signer's CN and O, each whole: containing it is not enough.
        {shared->lookalike, "Palisor", UNEXPECTED},
        {shared->unit_only, "Palisor", UNEXPECTED},
        {shared->mixed, "Palisor", UNEXPECTED},
        {shared->publisher, "Palis", UNEXPECTED},
        // Attributes as Windows writes a subject, each the signer's only value of it.
        {shared->publisher, "CN=Palisor, O=Palisor, C=US", ""},
        {shared->publisher, " o = \"palisor\" ", ""},
        {shared->unit_only, "OU=Palisor", ""},
        {shared->unit_only, "CN=Evil, OU=Palisor, O=Palisor", UNEXPECTED},
        {shared->publisher, "CN=Palisor, C=DE", UNEXPECTED},
        {shared->second_cn, "CN=Palisor", UNEXPECTED},
        {shared->publisher, "CN=Palisor, Colour=Red", UNEXPECTED},
        {shared->publisher, "CN=\"Palisor", UNEXPECTED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(open, c.path, c.manifest_subject), c.error)
            << fs::path(c.path).filename() << " with '" << c.manifest_subject << "'";
    }
}

TEST_F(SignedInstallers, DownloadChecksTheSignerAndRemovesARejectedFile) {
    // The server's certificate comes from the same test CA as the signatures, so the one
    // extra_ca_file below serves both the connection and the signer check.
    testing::HttpsServer https(shared->pki);
    const std::string signed_bytes = testing::read_file(shared->publisher);
    const std::string unsigned_bytes = testing::read_file(shared->unsigned_copy);
    https.server.Get("/signed.exe", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(signed_bytes, "application/octet-stream");
    });
    https.server.Get("/unsigned.exe", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(unsigned_bytes, "application/octet-stream");
    });
    UpdateServiceConfig config;
    config.manifest_url = https.base() + "/updates/corvane.json";
    config.pinned_signer = "Palisor";
    config.extra_ca_file = shared->pki.ca_file();
    const UpdateService pinned(config);

    UpdateInfo update;
    update.version = "0.5.0";
    update.installer_url = https.base() + "/signed.exe";
    // Taken from the very bytes served, so the digest matches and the outcome rests on the signer.
    // The unsigned file below gets its own digest for the same reason.
    update.sha256 = testing::sha256_hex(signed_bytes);
    const std::string path = pinned.download_update(update);
    EXPECT_EQ(testing::read_file(path), signed_bytes);
    // An accepted file stays in a folder of its own, and removing that folder is left to the
    // caller.
    fs::remove_all(fs::path(path).parent_path());

    update.installer_url = https.base() + "/unsigned.exe";
    update.sha256 = testing::sha256_hex(unsigned_bytes);
    // Set up only after the successful download, so the folder starts empty and anything found in
    // it at the end was left by the rejected one.
    testing::TempFolder temp;
#ifdef _WIN32
    testing::ScopedVariable tmpdir("TMP", temp.path().string());
#else
    testing::ScopedVariable tmpdir("TMPDIR", temp.path().string());
#endif
    // Only UpdateError is caught, so a refusal of another type fails the test. FAIL leaves the
    // test by returning and is not caught here.
    try {
        pinned.download_update(update);
        FAIL() << "no error";
    } catch (const UpdateError& error) {
        EXPECT_STREQ(error.what(), NOT_VALID);
    }
    // A rejected installer is not left where someone might run it, nor its folder.
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
}  // namespace corvane::update
