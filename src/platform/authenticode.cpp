/*
 * Builds the PowerShell command that asks Windows for a file's signature, and reads the answer it
 * prints. Both halves share one format of three lines, so a change to the script needs the same
 * change in parse_windows_signature_answer. Base64 keeps line breaks and non-ASCII characters in a
 * subject from disturbing the lines. An answer that departs from the format ends in unreadable()
 * instead of a partly filled signature.
 */
#include "platform/authenticode.h"

#include "platform/powershell_script.h"

namespace corvane::platform::detail {

namespace {

[[noreturn]] void unreadable() {
    throw SignatureQueryError(SignatureQueryError::Kind::Unreadable,
                              "The signature query returned an unreadable answer.");
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::vector<std::string> windows_signature_command(std::string_view system_folder) {
    const std::string variable(INSTALLER_PATH_VARIABLE);
    // Three lines of ASCII: the status name, then the subject text and the
    // subject's DER bytes in base64 (empty without a signer certificate).
    const std::string script =
        "$ErrorActionPreference = 'Stop'; "
        "$s = Get-AuthenticodeSignature -LiteralPath $env:" +
        variable +
        "; "
        "$c = $s.SignerCertificate; $t = ''; $n = ''; "
        "if ($c) { $t = [Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes("
        "[string]$c.Subject)); $n = [Convert]::ToBase64String($c.SubjectName.RawData) }; "
        "[Console]::Out.Write([string]$s.Status + \"`n\" + $t + \"`n\" + $n + \"`n\")";
    return powershell_command(system_folder, {}, script);
}

// The bytes count only when `ok` comes back true; after a failure the result may hold the part
// decoded so far. Empty text is valid and gives no bytes.
std::vector<std::uint8_t> decode_base64(std::string_view text, bool& ok) {
    std::vector<std::uint8_t> bytes;
    ok = text.size() % 4 == 0;
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; ok && i < text.size(); ++i) {
        if (text[i] == '=') {
            // Padding only at the very end, at most two.
            ++padding;
            ok = i + 2 >= text.size() && padding <= 2;
            continue;
        }
        const int value = base64_value(text[i]);
        // Nothing may follow padding: "QQ=A" passes the check at '=' and is refused here at 'A'.
        if (value < 0 || padding > 0) {
            ok = false;
            break;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            // Four characters of 6 bits make 24 bits, or three bytes; each cast keeps the low 8
            // bits of the shifted value.
            bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
            bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
            bytes.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // A padded last group holds 18 or 12 bits. "TWE=" leaves 18 and gives the two bytes of "Ma";
    // "QQ==" leaves 12 and gives the single byte "A".
    if (ok && count == 3) {
        bytes.push_back(static_cast<std::uint8_t>(bits >> 10));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 2));
    } else if (ok && count == 2) {
        bytes.push_back(static_cast<std::uint8_t>(bits >> 4));
    } else if (count != 0) {
        ok = false;
    }
    return bytes;
}

AuthenticodeSignature parse_windows_signature_answer(std::string_view output) {
    std::vector<std::string_view> lines;
    // The newline after the last line adds no further line, while empty lines in between are kept:
    // "NotSigned\n\n\n" gives the status and two empty fields, three lines in all.
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    if (lines.size() != 3) unreadable();
    if (lines[0].empty()) unreadable();
    // A status name is letters only, so a line of other output, such as a message with spaces, is
    // not taken for a status.
    for (char c : lines[0]) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter) unreadable();
    }
    bool ok = false;
    AuthenticodeSignature signature;
    signature.status = std::string(lines[0]);
    const auto subject = decode_base64(lines[1], ok);
    if (!ok) unreadable();
    signature.subject.assign(subject.begin(), subject.end());
    signature.subject_name_der = decode_base64(lines[2], ok);
    if (!ok) unreadable();
    return signature;
}

}  // namespace corvane::platform::detail
