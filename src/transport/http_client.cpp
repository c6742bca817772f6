#include "transport/http_client.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "common/files.hpp"
#include "common/text.hpp"

namespace kelposmgr::transport {
namespace {

// The system trust store as its hashed directory: OpenSSL loads a certificate from it only
// when a chain needs it, where the bundle file would be parsed whole (about 1 MB of
// certificates) for every new connection.
constexpr const char* kSystemCertDir = "/etc/ssl/certs";
constexpr size_t kMaxIdleHandles = 4;
// Beyond this many exchanges at once a new one waits for a connection to come free: against a
// slow server a burst would otherwise open a connection, with its TLS handshake, for every
// request waiting, and slow the server further. It waits at most as long as one exchange may
// last, and then opens a connection of its own as before.
constexpr size_t kMaxBusyHandles = kMaxIdleHandles;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one exchange, shared with libcurl's callbacks.
struct Exchange {
    const ClientOptions* options;
    const Request* request;
    const BodySink* sink;
    Reply reply;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    bool got_status = false;
    bool too_large = false;
    bool header_timeout = false;
    bool cancelled = false;
    size_t received = 0;
    Error sink_error{};
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t n = size * count;
    if (x->received + n > x->options->max_reply_body) {
        x->too_large = true;
        return 0;
    }
    x->received += n;
    if (*x->sink) {
        x->sink_error = (*x->sink)(std::string_view(data, n));
        return x->sink_error ? 0 : n;
    }
    x->reply.body.append(data, n);
    return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // a new status line: an interim reply's headers are dropped
        x->reply.headers.clear();
        x->got_status = true;
        return line.size();
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        x->reply.headers.emplace_back(text::TrimSpace(line.substr(0, colon)),
                                      text::TrimSpace(line.substr(colon + 1)));
    }
    return line.size();
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(user);
    if (x->request->cancel && x->request->cancel->load(std::memory_order_relaxed)) {
        x->cancelled = true;
        return 1;
    }
    auto limit = x->options->reply_header;
    if (limit.count() > 0 && !x->got_status &&
        std::chrono::steady_clock::now() - x->start > limit) {
        x->header_timeout = true;
        return 1;
    }
    return 0;
}

// Close-on-exec from the start: programs the agent runs must not inherit its connections.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// PEM text that reads cleanly and holds neither a certificate nor a revocation list.
bool AddsNothing(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (bio == nullptr) return false;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos == nullptr) return false;
    bool empty = true;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        empty = empty && info->x509 == nullptr && info->crl == nullptr;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return empty;
}

}  // namespace

struct HttpClient::Pool {
    std::mutex mutex;
    std::condition_variable freed;
    std::vector<CURL*> idle;
    size_t busy = 0;  // handles taken and not yet given back or dropped

    CURL* Take(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        freed.wait_for(lock, wait, [this] { return !idle.empty() || busy < kMaxBusyHandles; });
        ++busy;
        if (!idle.empty()) {
            CURL* h = idle.back();
            idle.pop_back();
            return h;
        }
        lock.unlock();
        CURL* h = curl_easy_init();
        if (!h) Drop(nullptr);
        return h;
    }
    void Give(CURL* h) {
        curl_easy_reset(h);  // keeps the live connection for the next exchange
        {
            std::lock_guard lock(mutex);
            --busy;
            if (idle.size() < kMaxIdleHandles) {
                idle.push_back(h);
                h = nullptr;
            }
        }
        freed.notify_one();
        if (h) curl_easy_cleanup(h);
    }
    // A handle whose connection may be in any state: closed rather than kept.
    void Drop(CURL* h) {
        if (h) curl_easy_cleanup(h);
        {
            std::lock_guard lock(mutex);
            --busy;
        }
        freed.notify_one();
    }
    ~Pool() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }
};

HttpClient::HttpClient(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
    GlobalInit();
    if (!options_.extra_ca_file.empty()) {
        auto extra = files::ReadFile(options_.extra_ca_file);
        if (!extra) {
            ca_error_ = "read CA bundle: " + extra.error().message();
        } else if (!AddsNothing(*extra)) {
            // libcurl reads it for each new connection; one without any certificate would make
            // every connection fail where it added nothing before
            ca_file_ = options_.extra_ca_file;
        }
    }
}

HttpClient::~HttpClient() = default;

Expected<Reply> HttpClient::Do(const Request& request, const BodySink& sink) {
    const std::string prefix = MethodWord(request.method) + " \"" + RedactUrl(request.url) + "\": ";
    if (!ca_error_.empty()) return Fail(prefix + ca_error_);

    // a line break inside a header would let its text start headers of its own
    for (const auto& [name, value] : request.headers) {
        constexpr std::string_view kBreaks("\r\n\0", 3);
        if (name.find_first_of(kBreaks) != std::string::npos ||
            value.find_first_of(kBreaks) != std::string::npos) {
            return Fail(
                std::string(prefix).append("invalid header field \"").append(name).append("\""));
        }
    }

    CURL* h = pool_->Take(options_.total);
    if (!h) return Fail(prefix + "cannot create a transfer");
    Exchange x{&options_, &request, &sink, {}};
    char error_text[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.empty() ? nullptr : ca_file_.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, kSystemCertDir);
    if (!options_.unix_socket.empty()) {
        curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket.c_str());
    }
    auto connect = options_.connect + options_.tls_handshake;
    if (connect.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(connect.count()));
    if (options_.total.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(options_.total.count()));

    if (request.method == "GET" && request.body.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        // "Name:" would tell libcurl to drop the header; "Name;" sends it with an empty value
        bool blank = value.find_first_not_of(" \t") == std::string::npos;
        std::string line = name;
        if (blank) {
            line += ';';
        } else {
            line.append(": ").append(value);
        }
        headers = curl_slist_append(headers, line.c_str());
    }
    // no "Accept: */*" of our own, and no waiting for "100 Continue" before a large body
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    // nor a form type the caller did not ask for
    bool typed = std::ranges::any_of(request.headers, [](const auto& header) {
        return ::strcasecmp(header.first.c_str(), "Content-Type") == 0;
    });
    if (!typed) headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);

    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        x.reply.status = int(status);
        pool_->Give(h);
        return std::move(x.reply);
    }

    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    curl_off_t connect_time = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
    // a failed exchange may leave its connection in any state: drop it
    pool_->Drop(h);

    ErrorKind kind = ErrorKind::Generic;
    std::string reason = error_text[0] ? error_text : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            kind = ErrorKind::Dial;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            kind = connect_time == 0 ? ErrorKind::Dial : ErrorKind::Timeout;
            break;
        case CURLE_ABORTED_BY_CALLBACK:
            if (x.header_timeout) {
                kind = ErrorKind::Timeout;
                reason = "timeout awaiting response headers";
            } else if (x.cancelled) {
                reason = "request canceled";
            }
            break;
        case CURLE_WRITE_ERROR:
            if (x.too_large)
                reason =
                    "reply body larger than " + std::to_string(options_.max_reply_body) + " bytes";
            if (x.sink_error) reason = x.sink_error.message();
            break;
        default:
            break;
    }
    return Fail(prefix + reason, kind, int(os_errno));
}

std::string MethodWord(std::string_view method) {
    std::string word(method);
    for (size_t i = 0; i < word.size(); ++i) {
        auto c = static_cast<unsigned char>(word[i]);
        word[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return word;
}

std::string RedactUrl(std::string_view url) {
    constexpr std::string_view kHidden = "\u2026";
    const size_t query_at = url.find_first_of("?#");
    std::string_view path = url.substr(0, query_at);
    std::string out;
    out.reserve(url.size());
    // path segments: how many of the following ones are keys
    int keys_ahead = 0;
    for (size_t start = 0;;) {
        const size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(start, slash - start);
        if (keys_ahead > 0 && !segment.empty()) {
            out.append(kHidden);
            --keys_ahead;
        } else {
            out.append(segment);
            if (segment == "publish") keys_ahead = 2;
            if (segment == "subscribe" || segment == "sub-key") keys_ahead = 1;
        }
        if (slash == std::string_view::npos) break;
        out.push_back('/');
        start = slash + 1;
    }
    if (query_at == std::string_view::npos) return out;
    std::string_view rest = url.substr(query_at);
    out.push_back(rest.front());
    rest.remove_prefix(1);
    for (bool first = true; !rest.empty() || first; first = false) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const size_t eq = pair.find('=');
        const std::string_view name = pair.substr(0, eq);
        if (!first) out.push_back('&');
        if (eq != std::string_view::npos && (name == "auth" || name == "signature")) {
            out.append(name).append("=").append(kHidden);
        } else {
            out.append(pair);
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace kelposmgr::transport
