/*
 * Sends HTTP requests through libcurl and turns the outcome into a Response or an exception.
 * Client::perform sets every option anew on one reused handle, runs the transfer, and sorts out
 * any failure afterwards. The callbacks share a Transfer on perform's stack: they fill the
 * response, feed the upload, and record why they aborted, since libcurl itself reports only a
 * general code. Proxy choice comes from a process-wide resolver behind a mutex, while the listener
 * told about timeouts belongs to the calling thread. The encoding helpers at the end stand apart
 * from all this.
 */
#include "core/net/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/net/url.h"

namespace corvane {

namespace {

std::once_flag global_init_once;

std::mutex proxy_mutex;
std::function<std::string(const std::string&)> proxy_resolver;

// Hands out a copy so that the resolver runs without the lock; a slow one does not block
// set_proxy_resolver.
std::function<std::string(const std::string&)> current_proxy_resolver() {
    std::lock_guard lock(proxy_mutex);
    return proxy_resolver;
}

bool iequals(std::string_view a, std::string_view b) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char can hold
    // for bytes above 127.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Also removes the line ending that libcurl leaves on each header line.
std::string trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

// Everything the libcurl callbacks of one transfer need.
struct Transfer {
    CURL* curl = nullptr;
    http::Response response;
    std::size_t max_body = 0;
    bool body_too_large = false;
    std::stop_token stop;
    const http::Request* request = nullptr;
    // Exceptions must not travel through libcurl's C code, so a callback stores one here, aborts,
    // and perform rethrows it.
    std::exception_ptr callback_error;
    // Body bytes accepted by body_sink; progress is reported only once this is above zero.
    std::uint64_t sunk = 0;
    std::string extra_ca_pem;

    const http::FileBody* file_body = nullptr;
    std::ifstream file;
    std::uint64_t sent = 0;
    bool file_failed = false;
    int file_error = 0;  // the system's error when the read itself failed
};

// Takes one piece of the body. Returning fewer bytes than were offered makes libcurl end the
// transfer with an error, and perform finds the cause in the Transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    if (transfer->request->body_sink) {
        long status = 0;
        curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
        // Only a successful answer goes to the sink. The body of an error answer is gathered in
        // the response instead, so the caller can read it and the sink's output is not mixed with
        // it.
        if (status >= 200 && status < 300) {
            try {
                transfer->request->body_sink(std::string_view(data, bytes));
            } catch (...) {
                transfer->callback_error = std::current_exception();
                return 0;
            }
            transfer->sunk += bytes;
            return bytes;
        }
    }
    // The limit covers kept bodies, not sunk ones. With a limit of 1000 and 900 bytes held, 100
    // more still fit, while 200 more abort before anything is appended.
    if (transfer->response.body.size() + bytes > transfer->max_body) {
        transfer->body_too_large = true;
        return 0;
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        // A new response (after "100 Continue" or similar) replaces the headers so far.
        transfer->response.headers.clear();
        return bytes;
    }
    // Only the first colon splits, so a value such as a time keeps its own. The blank line that
    // ends the headers has no colon and is passed over.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        transfer->response.headers.push_back(
            {trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
    }
    return bytes;
}

// Feeds the upload from the file, never beyond the announced length even if the file has grown
// since.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::uint64_t remaining = transfer->file_body->length - transfer->sent;
    // The minimum is taken in 64 bits before narrowing. With a length of 100000, 65536 already
    // sent and a buffer of 65536, want is 34464.
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(remaining, size * count));
    // Zero tells libcurl that the body is complete.
    if (want == 0) return 0;
    transfer->file.read(buffer, static_cast<std::streamsize>(want));
    auto got = static_cast<size_t>(transfer->file.gcount());
    if (got != want) {
        // The file shrank or became unreadable while it was being sent.
        transfer->file_failed = true;
        // bad() means that the read itself failed. A file that merely ended early leaves
        // file_error at 0, and perform then says that the file changed.
        if (transfer->file.bad()) transfer->file_error = errno;
        return CURL_READFUNC_ABORT;
    }
    transfer->sent += got;
    return got;
}

// libcurl calls this regularly, also while no data moves, which is what makes a stop request take
// effect during a stall. A nonzero result aborts the transfer.
int on_progress(void* user, curl_off_t download_total, curl_off_t download_now, curl_off_t,
                curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->stop.stop_requested()) return 1;
    // Waiting for sunk bytes keeps the body of an error answer from being shown as download
    // progress.
    if (transfer->request->on_progress && transfer->sunk > 0) {
        try {
            transfer->request->on_progress(
                static_cast<std::uint64_t>(std::max<curl_off_t>(download_now, 0)),
                static_cast<std::uint64_t>(std::max<curl_off_t>(download_total, 0)));
        } catch (...) {
            transfer->callback_error = std::current_exception();
            return 1;
        }
    }
    return 0;
}

// Adds the extra roots to the store of a new TLS context. With the CA cache
// off, each context has a store of its own, so nothing leaks to other handles.
CURLcode add_extra_roots(CURL*, void* ssl_context, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    // This BIO reads straight from extra_ca_pem without copying, so the string must stay unchanged
    // until the BIO is freed.
    BIO* bio = BIO_new_mem_buf(transfer->extra_ca_pem.data(),
                               static_cast<int>(transfer->extra_ca_pem.size()));
    if (store == nullptr || bio == nullptr) {
        // BIO_free accepts null, so one path serves both failures. The store belongs to the TLS
        // context and is not freed here.
        BIO_free(bio);
        return CURLE_SSL_CERTPROBLEM;
    }
    int added = 0;
    // Reads one certificate after another and stops at the end of the text or at the first block
    // that cannot be read.
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // A certificate the store already holds is not an error.
        X509_STORE_add_cert(store, certificate);
        // The store holds its own reference, so this one has to be released.
        X509_free(certificate);
        ++added;
    }
    BIO_free(bio);
    // A text without one readable certificate fails the connection rather than quietly going on
    // without the extra roots.
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Groups libcurl's codes by what a caller can do about them. Codes not listed, a rejected server
// certificate among them, fall under Other.
http::FailureKind failure_kind(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return http::FailureKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_SEND_FAIL_REWIND:
            return http::FailureKind::Connection;
        default:
            return http::FailureKind::Other;
    }
}

// Error messages name only the host, so the path and query of the address stay out of them. The
// fallback keeps the sentence readable when there is no host.
std::string host_of(const std::string& url) {
    std::string host = net::parse_url(url).host;
    return host.empty() ? std::string("the server") : host;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old list intact. Checking
        // before the assignment keeps that list for the destructor to free.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw std::bad_alloc();
        list = next;
    }
};

}  // namespace

void http_global_init() {
    // If the initialisation throws, call_once does not count it as done, and the next call tries
    // again.
    std::call_once(global_init_once, [] {
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
            throw std::runtime_error("The network library could not be initialised.");
        }
    });
}

void set_proxy_resolver(std::function<std::string(const std::string& url)> resolver) {
    std::lock_guard lock(proxy_mutex);
    proxy_resolver = std::move(resolver);
}

namespace http {

namespace {

// One slot per thread, so a listener hears only about requests performed on the thread that
// installed it.
thread_local WaitListener* current_wait_listener = nullptr;

// A failing listener never changes what the request gives.
void tell_no_answer(std::chrono::seconds waited) noexcept {
    if (!current_wait_listener) return;
    try {
        current_wait_listener->no_answer(waited);
    } catch (...) {
    }
}

}  // namespace

// Remembers the listener before it, so scopes can nest. They must end in reverse order and on the
// same thread, and the listener must outlive its scope.
ScopedWaitListener::ScopedWaitListener(WaitListener& listener) : previous_(current_wait_listener) {
    current_wait_listener = &listener;
}

ScopedWaitListener::~ScopedWaitListener() {
    current_wait_listener = previous_;
}

std::optional<std::string> Response::header(std::string_view name) const {
    // Searches from the back, so the last of several headers with the same name wins.
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (iequals(it->name, name)) return it->value;
    }
    return std::nullopt;
}

Client::Client(Options options) : options_(options) {
    http_global_init();
    handle_ = curl_easy_init();
    if (!handle_) throw std::runtime_error("The network library could not start a connection.");
}

Client::~Client() {
    curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Response Client::perform(const Request& request, std::stop_token stop) {
    // The handle serves one transfer at a time; other threads sharing this client wait here until
    // the running request is over.
    std::lock_guard lock(mutex_);
    CURL* curl = static_cast<CURL*>(handle_);
    // Reset keeps the connection cache, so the next request can reuse the socket.
    curl_easy_reset(curl);

    Transfer transfer;
    transfer.curl = curl;
    transfer.request = &request;
    transfer.max_body = options_.max_response_bytes;
    transfer.stop = stop;
    if (!options_.extra_ca_file.empty()) {
        std::ifstream in(options_.extra_ca_file, std::ios::binary);
        transfer.extra_ca_pem.assign(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
        // Checked before any connection is made, so a wrong file gives a clear message instead of
        // a failed TLS handshake.
        if (!in.is_open() || in.bad() ||
            transfer.extra_ca_pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
            throw TransportError(FailureKind::Other, "The extra trusted certificate file " +
                                                         options_.extra_ca_file +
                                                         " could not be read as PEM certificates.");
        }
    }
    char error_text[CURL_ERROR_SIZE] = {};
    HeaderList headers;
    // Nothing of this request may outlive it inside the reused handle, also
    // when a step below throws: the handle would point at freed locals.
    struct ResetOnExit {
        // Declared after transfer, error_text and headers, so it is destroyed before them and the
        // handle lets go of its pointers while they are still valid.
        CURL* curl;
        ~ResetOnExit() { curl_easy_reset(curl); }
    } reset_on_exit{curl};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    // A redirect comes back to the caller as an ordinary 3xx response; nothing is sent to the new
    // address from here.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    if (request.fresh_connection) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    // These two work together: the transfer ends when its speed stays below the limit for the
    // whole of the given time. A long transfer that keeps moving is not affected.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_limit);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options_.low_speed_time.count()));
    // Zero means no limit on the whole request, so large transfers are bounded only by the connect
    // and low-speed limits.
    if (options_.total_timeout.count() > 0) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(options_.total_timeout.count()));
    }
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate matches the host name.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (!transfer.extra_ca_pem.empty()) {
        curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &transfer);
        if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots) != CURLE_OK) {
            throw TransportError(FailureKind::Other,
                                 "This network library cannot trust extra certificates.");
        }
    }
    if (options_.receive_buffer_bytes > 0) {
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE,
                         static_cast<long>(options_.receive_buffer_bytes));
    }
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    // The host libcurl is about to connect to: a loopback one never goes through a proxy.
    const bool loopback = net::is_loopback_host(net::parse_url(request.url).host);
    // With no resolver set, the proxy option is left alone and libcurl consults the proxy
    // environment variables itself.
    std::string proxy;
    if (loopback) {
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
    } else if (auto resolver = current_proxy_resolver()) {
        proxy = resolver(request.url);
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    }

    bool has_content_type = false;
    for (const auto& header : request.headers) {
        if (iequals(header.name, "Content-Type")) has_content_type = true;
        headers.add(header.name + ": " + header.value);
    }
    // No "Expect: 100-continue" round trip before each chunk.
    headers.add("Expect:");

    if (request.file_body) {
        transfer.file_body = &*request.file_body;
        transfer.file.open(request.file_body->path, std::ios::binary);
        // An offset beyond the end is not noticed here, since seeking there succeeds; the first
        // read then comes up short in on_read.
        if (transfer.file) {
            transfer.file.seekg(static_cast<std::streamoff>(request.file_body->offset));
        }
        if (!transfer.file) {
            // Saved first, because building the message could overwrite errno.
            const int error = errno;
            throw TransportError(FailureKind::LocalFile,
                                 "The file to upload could not be read: " +
                                     std::generic_category().message(error) + ".");
        }
        if (!has_content_type) headers.add("Content-Type: application/octet-stream");
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.file_body->length));
        // No seek callback: libcurl must not resend a body on its own after a
        // broken connection; the caller asks the server what arrived instead.
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
        // Upload mode would send PUT; this replaces only the method word and leaves the handling
        // of the body as it is.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        // Every other method carries its (possibly empty) body with a Content-Length.
        if (!has_content_type) headers.add("Content-Type:");
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so the request must stay unchanged until the
        // transfer ends. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        if (request.method != "POST") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }
    // libcurl stores only the pointer to the list, so headers has to outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

    CURLcode code = curl_easy_perform(curl);

    const std::string host = host_of(request.url);
    if (code != CURLE_OK) {
        // The order of these checks matters: a callback that aborts gives only a general libcurl
        // code, so the recorded causes are looked at before that code. A stop that arrives after a
        // successful transfer changes nothing, and the response is returned.
        if (transfer.callback_error) std::rethrow_exception(transfer.callback_error);
        if (stop.stop_requested()) {
            throw TransportError(FailureKind::Stopped, "The transfer to " + host + " was stopped.");
        }
        if (transfer.file_failed && transfer.file_error != 0) {
            throw TransportError(FailureKind::LocalFile,
                                 "The file could not be read while it was being uploaded: " +
                                     std::generic_category().message(transfer.file_error) + ".");
        }
        if (transfer.file_failed) {
            throw TransportError(FailureKind::LocalFile,
                                 "The file changed while it was being uploaded.");
        }
        if (transfer.body_too_large) {
            throw TransportError(FailureKind::Other, "The answer from " + host + " was too large.");
        }
        // The buffer holds the more specific text when libcurl wrote one. Trailing dots and line
        // ends are cut because the messages below put the detail in brackets and add their own
        // full stop.
        std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '.'))
            detail.pop_back();
        FailureKind kind = failure_kind(code);
        if (kind == FailureKind::Timeout) {
            // Stalled after the request began (a reused connection too), or
            // never connected within the limit.
            curl_off_t began_after = 0;
            curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &began_after);
            tell_no_answer(began_after > 0 ? options_.low_speed_time
                                           : std::chrono::duration_cast<std::chrono::seconds>(
                                                 options_.connect_timeout));
        }
        std::string message;
        switch (kind) {
            case FailureKind::Timeout:
                message = "The connection to " + host + " timed out (" + detail + ").";
                break;
            case FailureKind::Connection:
                message = "The connection to " + host + " failed (" + detail + ").";
                break;
            default:
                message = "The request to " + host + " failed (" + detail + ").";
                break;
        }
        throw TransportError(kind, message);
    }
    // A status such as 404 or 500 is not an exception; TransportError is kept for requests that
    // gave no complete answer.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    // The response is a member of a local, so without the move its body and headers would be
    // copied.
    return std::move(transfer.response);
}

// Leaves letters, digits and "-._~" as they are and writes every other byte as "%" and two hex
// digits. A space, 0x20, becomes "%20", and a UTF-8 character of two bytes becomes two such
// groups.
std::string url_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Three characters per byte is the worst case, so the string does not grow again in the loop.
    out.reserve(text.size() * 3);
    // Reading the bytes as unsigned keeps the shift below within 0 to 15 for bytes above 127.
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Keeps the order of the fields and any repeated names. The pairs ("a", "1 2") and ("b", "&") give
// "a=1%202&b=%26", with spaces as "%20" rather than "+".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // After the first pair the text holds at least its "=", so the separator is right even
        // when names are empty.
        if (!out.empty()) out.push_back('&');
        out += url_encode(name) + "=" + url_encode(value);
    }
    return out;
}

}  // namespace http
}  // namespace corvane
