/*
 * Sends HTTP requests through libcurl, blocking the calling thread until the response is complete
 * or given up. Each send drives its own easy and multi handle in a loop that wakes at least about
 * every 50 ms to look at the cancel flags and the silence limit. The callbacks report through one
 * Transfer, which send reads afterwards to choose the result. A failure before the final head is a
 * TransportError; a later timeout or broken connection returns the Response with body_error set,
 * while cancellation is an error at either stage. Sends of one Client share connections, names and
 * TLS sessions under Impl's locks.
 */
#include "support/http.hpp"

#include <cerrno>
#include <cstdlib>
#include <curl/curl.h>
#include <exception>
#include <memory>
#include <mutex>
#include <sys/socket.h>

#include "support/error.hpp"

namespace tomeva::http {

namespace {

// Clients may be built on several threads at once: the first caller initialises libcurl and the
// others wait until it is done.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The upper-case name wins. A variable set to nothing counts as unset, so an empty HTTPS_PROXY
// still lets https_proxy decide.
std::string env(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return {};
}

// ALL_PROXY is asked only when the scheme's own variables give nothing; an empty answer means a
// direct connection.
std::string proxy_for(std::string_view url) {
    bool https = url.starts_with("https://") || url.starts_with("HTTPS://");
    std::string p = https ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
    if (p.empty()) p = env("ALL_PROXY", "all_proxy");
    return p;
}

// Null for a status not listed, which status_text then shows as the bare number.
const char* reason_phrase(long s) {
    switch (s) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

// What the callbacks of one send learn. Its address is handed to libcurl as their user data, so it
// must stay in place during the transfer.
struct Transfer {
    const Request* req;
    Response resp;
    // Set once a head that is neither 1xx nor a redirect has ended. It decides whether a failure
    // is an error or a Response with a partial body.
    bool head_done = false;
    // Set when on_data answers false. libcurl reports that stop as a write error too, so the code
    // alone could not tell them apart.
    bool stopped = false;
    // When the last header line or body piece came; the silence limit counts from here.
    std::chrono::steady_clock::time_point last_bytes;
    // An exception of a caller's callback, carried past libcurl.
    std::exception_ptr thrown;
    // Why the connection's socket could not be made, if it could not.
    int socket_errno = 0;
};

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Keeps the easy handle attached to the multi handle for as long as it lives.
struct Attached {
    CURLM* m;
    CURL* e;
    ~Attached() { curl_multi_remove_handle(m, e); }
};

// Opens the connection's socket as libcurl would, keeping why it failed
// (libcurl reports only that it could not connect).
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    // SOCK_CLOEXEC keeps programs this process starts from inheriting the connection.
    curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (s == CURL_SOCKET_BAD) static_cast<Transfer*>(user)->socket_errno = errno;
    return s;
}

size_t header_piece(Transfer* t, char* data, size_t len);
size_t body_piece(Transfer* t, char* data, size_t len);

// No exception may unwind through libcurl's frames: it is caught here and
// the transfer aborted.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        return header_piece(t, data, size * n);
    } catch (...) {
        t->thrown = std::current_exception();
        // A count other than the length given makes libcurl abort the transfer with a write error.
        return 0;
    }
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        return body_piece(t, data, size * n);
    } catch (...) {
        t->thrown = std::current_exception();
        // Not 0 as in on_header: for a piece of zero bytes, 0 would mean that everything was
        // taken.
        return CURL_WRITEFUNC_ERROR;
    }
}

// libcurl hands over one whole header line per call, without a closing NUL, which is why the parts
// to be parsed are copied into strings first.
size_t header_piece(Transfer* t, char* data, size_t len) {
    std::string_view line(data, len);
    t->last_bytes = std::chrono::steady_clock::now();
    if (line.starts_with("HTTP/")) {
        // a new response head (redirects and 1xx produce several)
        auto sp = line.find(' ');
        // In "HTTP/1.1 404 Not Found" the space is at index 8, so the three characters from index
        // 9 give 404. A line without a space gives 0, which the blank-line test below does not
        // take for a final head.
        t->resp.status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (!t->req->on_data && line.size() > 15 && (line[0] == 'c' || line[0] == 'C')) {
        // a known body length: one allocation instead of repeated growth
        static constexpr std::string_view kLength = "content-length:";
        bool match = true;
        // Setting bit 0x20 lowers the letters A to Z and leaves "-" (0x2d) and ":" (0x3a) as they
        // are, so "Content-Length:" matches in any case.
        for (size_t k = 0; k < kLength.size() && match; ++k)
            match = (line[k] | 0x20) == kLength[k];
        if (match) {
            unsigned long long n = std::strtoull(std::string(line.substr(kLength.size())).c_str(), nullptr, 10);
            // The length is the server's word and serves as a hint only: above 64 MiB (67108864
            // bytes), or when no number is found, the body simply grows as it arrives.
            if (n > 0 && n <= (64ull << 20)) t->resp.body.reserve(size_t(n));
        }
    } else if ((line == "\r\n" || line == "\n") && t->resp.status >= 200) {
        bool redirect = t->resp.status >= 300 && t->resp.status < 400;
        // curl follows redirects itself; a 3xx head with a Location is not final
        if (!redirect) {
            t->head_done = true;
            if (t->req->on_head) t->req->on_head(t->resp.status);
        }
    }
    return len;
}

// Either pointer may be null, and one set flag is enough. Asked between the loop's rounds and
// before a body piece is delivered.
bool cancel_set(const Request& req) {
    return (req.cancel && req.cancel->load()) || (req.stop && req.stop->load());
}

size_t body_piece(Transfer* t, char* data, size_t len) {
    t->last_bytes = std::chrono::steady_clock::now();
    if (!t->head_done) {
        // body of a redirect or a head curl passed on without a blank line callback
        if (t->resp.status >= 300 && t->resp.status < 400) return len;
        t->head_done = true;
        if (t->req->on_head) t->req->on_head(t->resp.status);
    }
    // Checked before delivery, so on_data gets nothing more once a flag is seen. The write error
    // this causes is turned into Cancelled by send.
    if (cancel_set(*t->req)) return CURL_WRITEFUNC_ERROR;
    if (t->req->on_data) {
        if (!t->req->on_data(std::string_view(data, len))) {
            t->stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } else {
        t->resp.body.append(data, len);
    }
    return len;
}

}  // namespace

// 404 gives "404 Not Found", an unlisted 299 gives "299".
std::string status_text(long status) {
    const char* r = reason_phrase(status);
    return r ? std::to_string(status) + " " + r : std::to_string(status);
}

// libcurl holds this object's address as the user data of the lock functions, so it must not move
// while the share handle exists.
struct Client::Impl {
    ClientOptions opts;
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by curl_lock_data, so that a name lookup
    // does not wait for the connection cache.
    std::mutex locks[CURL_LOCK_DATA_LAST];

    // Called by libcurl from C: a lock that fails ends the process rather
    // than unwinding through it.
    static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) noexcept {
        static_cast<Impl*>(p)->locks[d].lock();
    }
    static void unlock(CURL*, curl_lock_data d, void* p) noexcept { static_cast<Impl*>(p)->locks[d].unlock(); }
};

Client::Client(ClientOptions opts) : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->opts = opts;
    impl_->share = curl_share_init();
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    // A multi handle's own cache goes when its send ends; through the share a later send can reuse
    // an open connection, a resolved name or a TLS session.
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() {
    // Runs before impl_ is destroyed, so the mutexes still exist during the clean-up. No send may
    // be running then, as its easy handle uses the share.
    if (impl_ && impl_->share) curl_share_cleanup(impl_->share);
}

std::expected<Response, TransportError> Client::send(const Request& req) const {
    using clock = std::chrono::steady_clock;
    const ClientOptions& o = impl_->opts;
    Easy easy(curl_easy_init());
    Multi multi(curl_multi_init());
    if (!easy || !multi) return std::unexpected(TransportError{TransportError::Kind::Connect, "cannot create transfer"});
    CURL* e = easy.get();
    CURLM* m = multi.get();
    Transfer t;
    t.req = &req;
    // Counting starts here, so the silence limit also covers connecting and the wait for the first
    // header.
    t.last_bytes = clock::now();

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
    // Without this libcurl may use signals for timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, o.redirects_https_only ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    // Otherwise the proxy's own "200" answer to CONNECT would reach header_piece and pass for the
    // final head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // proxies resolved here: curl alone ignores upper-case HTTP_PROXY
    std::string proxy = proxy_for(req.url);
    // Set even when empty: an empty string makes libcurl use no proxy and not consult the
    // environment itself.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    std::string no_proxy = env("NO_PROXY", "no_proxy");
    if (!no_proxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
    // The request's own limit goes before the client's. It bounds the whole transfer, body
    // included, unlike the silence limit, which starts anew with the bytes that arrive.
    if (auto to = req.timeout ? req.timeout : o.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(to->count()));
    if (o.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(o.connect_timeout->count()));
    const std::optional<Millis> silence = req.read_timeout ? req.read_timeout : o.read_timeout;

    if (req.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // The explicit size lets the body hold NUL bytes. libcurl does not copy the body, so
        // req.body must stay unchanged until send returns.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    } else if (req.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    Slist headers;
    auto add_header = [&](const std::string& line) {
        // On failure the old list is untouched and still owned by headers. On success the result
        // includes the old list, so ownership is released before the reset, which would otherwise
        // free it.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw std::bad_alloc();
        (void)headers.release();
        headers.reset(grown);
    };
    for (const auto& [k, v] : req.headers) add_header(k + ": " + v);
    // no "Expect: 100-continue" round trip for large bodies
    add_header("Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    bool cancelled = false, read_timed_out = false;
    CURLcode code = CURLE_OK;
    {
        if (curl_multi_add_handle(m, e) != CURLM_OK)
            return std::unexpected(TransportError{TransportError::Kind::Connect, "cannot start transfer"});
        // Detaches the easy handle on every way out of this block, before the owners above clean
        // up either handle.
        Attached attached{m, e};
        for (;;) {
            int running = 0;
            curl_multi_perform(m, &running);
            int left = 0;
            bool done = false;
            while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    code = msg->data.result;
                    done = true;
                }
            }
            // Tested before the flags, so a transfer that finished in this round keeps its own
            // outcome even if a flag was set meanwhile.
            if (done || running == 0 || t.thrown) break;
            if (cancel_set(req)) {
                cancelled = true;
                break;
            }
            // With a limit of 30 s and the last bytes at second 10, the first round after second
            // 40 gives up.
            if (silence && clock::now() - t.last_bytes > *silence) {
                read_timed_out = true;
                break;
            }
            // Returns early when a socket is ready; otherwise the 50 ms bound how late a flag or
            // the silence limit is noticed.
            curl_multi_poll(m, nullptr, 0, 50, nullptr);
        }
    }
    // The handles are released with their owners, the callback's exception
    // goes on from here.
    if (t.thrown) std::rethrow_exception(t.thrown);

    // The second case is body_piece's abort on a set flag. A stop by on_data is left out, so it
    // stays a stop even if a flag was set as well.
    if (cancelled || (code == CURLE_WRITE_ERROR && !t.stopped && cancel_set(req)))
        return std::unexpected(TransportError{TransportError::Kind::Cancelled, "request cancelled"});
    // Both the loop's silence limit and libcurl's own limits end here. Once the head is done, the
    // caller keeps the status and the bytes received so far.
    if (read_timed_out || code == CURLE_OPERATION_TIMEDOUT) {
        if (!t.head_done)
            return std::unexpected(TransportError{TransportError::Kind::Timeout, "operation timed out"});
        t.resp.body_error = "operation timed out";
        t.resp.timed_out = true;
        return std::move(t.resp);
    }
    // Comes before the check of code, which holds a write error after a stop although nothing
    // failed.
    if (t.stopped) {
        t.resp.stopped = true;
        return std::move(t.resp);
    }
    if (code != CURLE_OK) {
        // A request that this process could not even make says why.
        const int err = t.socket_errno;
        // These four mean that descriptors or memory ran out on this side, so the caller can tell
        // that from a server out of reach.
        if (!t.head_done && (err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS))
            return std::unexpected(TransportError{TransportError::Kind::Resource, os_error_text(err)});
        // curl's generic text: the detailed buffer can name the host
        std::string msg = curl_easy_strerror(code);
        if (!t.head_done) return std::unexpected(TransportError{TransportError::Kind::Connect, msg});
        t.resp.body_error = msg;
    }
    return std::move(t.resp);
}

// An empty `silence` falls back to the client's read_timeout. `cancel` may be null; otherwise the
// flag must outlive the call.
std::expected<Response, TransportError> Client::post_json(const std::string& url, std::string body,
                                                          const std::atomic<bool>* cancel,
                                                          std::optional<Millis> silence) const {
    Request r;
    r.read_timeout = silence;
    r.method = "POST";
    r.url = url;
    r.body = std::move(body);
    r.headers.emplace_back("content-type", "application/json");
    r.cancel = cancel;
    return send(r);
}

// Leaves the method at Request's default; `cancel` and `silence` work as in post_json.
std::expected<Response, TransportError> Client::get(const std::string& url, const std::atomic<bool>* cancel,
                                                    std::optional<Millis> silence) const {
    Request r;
    r.read_timeout = silence;
    r.url = url;
    r.cancel = cancel;
    return send(r);
}

}  // namespace tomeva::http
