#include "transport/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "config/settings.hpp"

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

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The validity of the certificate chain that the latest exchange of this thread refused for
// the clock; the check runs on the thread of the exchange.
thread_local std::optional<CertificateValidity> clock_failure;

// What ran out: the limit of one step of an exchange.
enum class Expired { None, Connect, Handshake, ReplyHeader, Transfer };

// State of one exchange, shared with libcurl's callbacks.
struct Exchange {
    const ClientOptions* options;
    const Request* request;
    const BodySink* sink;
    Reply reply;
    Steady::time_point start = Steady::now();
    std::vector<curl_socket_t> sockets{};  // opened for this exchange
    bool tried_ipv4 = false, tried_ipv6 = false;
    std::optional<Steady::time_point> tcp{};        // a TCP connection made
    std::optional<Steady::time_point> connected{};  // the connection ready, TLS included
    std::optional<Steady::time_point> sent{};       // the whole request written
    std::optional<Steady::time_point> status{};     // the reply's status line read
    bool too_large = false;
    bool cancelled = false;
    Expired expired = Expired::None;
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
    const bool first = x->received == 0;
    x->received += n;
    if (*x->sink) {
        if (first && x->request->on_headers) {
            x->sink_error = x->request->on_headers(x->reply.headers);
            if (x->sink_error) return 0;
        }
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
        if (!x->status) x->status = Steady::now();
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
    return 0;
}

// A new or a kept connection is ready, its TLS handshake done, and the request goes out.
int OnPrerequest(void* user, char*, char*, int, int) {
    auto* x = static_cast<Exchange*>(user);
    x->connected = Steady::now();
    x->sent.reset();  // libcurl may be sending again, on a new connection
    return CURL_PREREQFUNC_OK;
}

// When the limit of the step the exchange is in runs out; nothing when that step has none.
// Marks the request sent once libcurl has written all of it.
std::optional<Steady::time_point> Deadline(CURL* h, Exchange& x, Expired& step) {
    const ClientOptions& o = *x.options;
    auto from = [](Steady::time_point at, milliseconds limit) {
        return limit.count() > 0 ? std::optional(at + limit) : std::nullopt;
    };
    if (x.status) {
        step = Expired::Transfer;
        return from(*x.status, o.transfer);
    }
    if (!x.connected) {
        // libcurl tells the TCP connection apart from the handshake only once both are done
        for (curl_socket_t fd : x.sockets) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            if (!x.tcp && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
                x.tcp = Steady::now();
            }
        }
        if (!x.tcp || o.tls_handshake.count() == 0) {
            step = Expired::Connect;
            return from(x.start, o.connect + (x.tcp ? o.tls_handshake : milliseconds(0)));
        }
        step = Expired::Handshake;
        return from(*x.tcp, o.tls_handshake);
    }
    if (!x.sent) {
        curl_off_t uploaded = 0;
        curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        if (uploaded >= curl_off_t(x.request->body.size())) x.sent = Steady::now();
    }
    if (x.sent) {
        step = Expired::ReplyHeader;
        return from(*x.sent, o.reply_header);
    }
    step = Expired::Transfer;
    return from(*x.connected, o.transfer);
}

// Runs the exchange on its own multi handle, waking for the socket or the limit of the step
// it is in, whichever comes first; easy_perform would look at the limits only once a second.
CURLcode Perform(CURLM* multi, CURL* h, Exchange& x) {
    if (curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            }
            break;
        }
        Expired step = Expired::None;
        int wait = 1000;  // the cancel flag is looked at in between
        if (auto deadline = Deadline(h, x, step)) {
            const auto left = std::chrono::ceil<milliseconds>(*deadline - Steady::now());
            if (left.count() <= 0) {
                x.expired = step;
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            wait = static_cast<int>(std::min<milliseconds>(left, milliseconds(wait)).count());
        }
        if (curl_multi_poll(multi, nullptr, 0, wait, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(multi, h);
    return result;
}

int64_t UnixTime(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    using namespace std::chrono;
    const sys_days date = year(tm.tm_year + 1900) / month(unsigned(tm.tm_mon + 1)) /
                          day(unsigned(tm.tm_mday));
    return (sys_seconds(date) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec))
        .time_since_epoch()
        .count();
}

// Notes the validity of a chain refused for the clock. The verdict stays OpenSSL's.
int OnVerify(int ok, X509_STORE_CTX* store) {
    const int error = X509_STORE_CTX_get_error(store);
    if (!ok && (error == X509_V_ERR_CERT_NOT_YET_VALID || error == X509_V_ERR_CERT_HAS_EXPIRED)) {
        CertificateValidity validity{std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max()};
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            const X509* cert = sk_X509_value(chain, i);
            validity.not_before = std::max(validity.not_before, UnixTime(X509_get0_notBefore(cert)));
            validity.not_after = std::min(validity.not_after, UnixTime(X509_get0_notAfter(cert)));
        }
        clock_failure = validity;
    }
    return ok;
}

CURLcode OnSslContext(CURL*, void* context, void*) {
    auto* ctx = static_cast<SSL_CTX*>(context);
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), OnVerify);
    return CURLE_OK;
}

// Close-on-exec from the start: programs the agent runs must not inherit its connections.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t fd =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    auto* x = static_cast<Exchange*>(user);
    if (fd >= 0) x->sockets.push_back(fd);
    x->tried_ipv4 = x->tried_ipv4 || address->family == AF_INET;
    x->tried_ipv6 = x->tried_ipv6 || address->family == AF_INET6;
    return fd;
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

// Which address families a connection was tried over, for the error that none worked.
std::string Families(const Exchange& x) {
    if (x.tried_ipv4 && x.tried_ipv6) return " (tried over IPv4 and IPv6)";
    if (x.tried_ipv6) return " (tried over IPv6 only)";
    if (x.tried_ipv4) return " (tried over IPv4 only)";
    return "";
}

// Percent-decoded, as libcurl sends a URL's user and password.
std::string Unescaped(const std::string& text) {
    int length = 0;
    char* decoded = curl_easy_unescape(nullptr, text.c_str(), int(text.size()), &length);
    if (decoded == nullptr) return text;
    std::string out(decoded, size_t(length));
    curl_free(decoded);
    return out;
}

void Hide(std::string& text, const std::string& secret) {
    if (secret.empty()) return;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "\u2026");
    }
}

}  // namespace

// A transfer and the multi handle it runs on, which keeps its connection between exchanges.
struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    explicit operator bool() const { return easy != nullptr && multi != nullptr; }
    void Cleanup() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
};

struct HttpClient::Pool {
    std::mutex mutex;
    std::condition_variable freed;
    std::vector<Handle> idle;
    size_t busy = 0;  // handles taken and not yet given back or dropped

    Handle Take(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        freed.wait_for(lock, wait, [this] { return !idle.empty() || busy < kMaxBusyHandles; });
        ++busy;
        if (!idle.empty()) {
            Handle h = idle.back();
            idle.pop_back();
            return h;
        }
        lock.unlock();
        Handle h{curl_easy_init(), curl_multi_init()};
        if (!h) Drop(h);
        return h;
    }
    void Give(Handle h) {
        curl_easy_reset(h.easy);  // the multi handle keeps the live connection
        {
            std::lock_guard lock(mutex);
            --busy;
            if (idle.size() < kMaxIdleHandles) {
                idle.push_back(h);
                h = {};
            }
        }
        freed.notify_one();
        h.Cleanup();
    }
    // A handle whose connection may be in any state: closed rather than kept.
    void Drop(Handle h) {
        h.Cleanup();
        {
            std::lock_guard lock(mutex);
            --busy;
        }
        freed.notify_one();
    }
    ~Pool() {
        for (Handle& h : idle) h.Cleanup();
    }
};

HttpClient::HttpClient(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
    GlobalInit();
    if (const std::string password = config::ProxyPassword(options_.proxy); !password.empty()) {
        secrets_ = {password, Unescaped(password)};
    }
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

    Handle handle = pool_->Take(options_.total);
    if (!handle) return Fail(prefix + "cannot create a transfer");
    CURL* h = handle.easy;
    clock_failure.reset();
    Exchange x{&options_, &request, &sink, {}};
    char error_text[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // set even when empty: libcurl would otherwise take them from the environment
    curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, options_.no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.empty() ? nullptr : ca_file_.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, kSystemCertDir);
    if (!options_.proxy.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca_file_.empty() ? nullptr : ca_file_.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, kSystemCertDir);
    }
    if (!options_.unix_socket.empty()) {
        curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket.c_str());
    }
    // the connect and handshake limits are watched in Perform; libcurl's own, which counts both
    // from the start, only as long as they add up to
    auto connect = options_.connect + options_.tls_handshake;
    if (connect.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(connect.count()));
    if (options_.total.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(options_.total.count()));
    if (options_.fresh_connection) {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);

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
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPrerequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &x);

    CURLcode rc = Perform(handle.multi, h, x);
    curl_slist_free_all(headers);

    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        x.reply.status = int(status);
        pool_->Give(handle);
        return std::move(x.reply);
    }

    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    curl_off_t connect_time = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
    long proxy_code = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &proxy_code);
    // a failed exchange may leave its connection in any state: drop it
    pool_->Drop(handle);

    ErrorKind kind = ErrorKind::Generic;
    std::string reason = error_text[0] ? error_text : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            kind = ErrorKind::Dial;
            break;
        case CURLE_COULDNT_CONNECT:
            kind = ErrorKind::Dial;
            reason += Families(x);
            break;
        case CURLE_OPERATION_TIMEDOUT: {
            kind = connect_time == 0 ? ErrorKind::Dial : ErrorKind::Timeout;
            const auto took =
                std::chrono::duration_cast<milliseconds>(Steady::now() - x.start).count();
            switch (x.expired) {
                case Expired::None:
                    break;
                case Expired::Connect:
                    kind = ErrorKind::Dial;
                    reason = fmt::format("Connection timed out after {} milliseconds{}", took,
                                         Families(x));
                    break;
                case Expired::Handshake:
                    kind = ErrorKind::Timeout;
                    reason = "TLS handshake timeout";
                    break;
                case Expired::ReplyHeader:
                    kind = ErrorKind::Timeout;
                    reason = "timeout awaiting response headers";
                    break;
                case Expired::Transfer:
                    kind = ErrorKind::Timeout;
                    reason = fmt::format("Operation timed out after {} milliseconds", took);
                    break;
            }
            break;
        }
        case CURLE_PEER_FAILED_VERIFICATION:
            if (clock_failure) kind = ErrorKind::Clock;
            break;
        case CURLE_ABORTED_BY_CALLBACK:
            if (x.cancelled) reason = "request canceled";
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
    // 407, or 401 from some proxies (tinyproxy)
    if (proxy_code == 407 || proxy_code == 401) {
        reason = fmt::format("the proxy {} (it answered {} to CONNECT)",
                             options_.proxy.find('@') == std::string::npos
                                 ? "asks for a user and password"
                                 : "refused its user and password",
                             proxy_code);
    }
    for (const std::string& secret : secrets_) Hide(reason, secret);
    return Fail(prefix + reason, kind, int(os_errno));
}

std::optional<CertificateValidity> LastClockFailure() {
    return clock_failure;
}

std::string ClockFailureText(std::string_view whose) {
    if (!clock_failure) return {};
    auto utc = [](int64_t unix_seconds) {
        const clock::Civil c = clock::CivilTime(unix_seconds);
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", c.year, c.month, c.day,
                           c.hour, c.minute, c.second);
    };
    const int64_t now = clock::Now();
    const bool early = now < clock_failure->not_before;
    return fmt::format(
        "the system clock reads {}; {} certificate is valid {} {}: waiting for "
        "time synchronisation",
        utc(now), whose, early ? "from" : "until",
        utc(early ? clock_failure->not_before : clock_failure->not_after));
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
