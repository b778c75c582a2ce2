#include "platform/http_client.h"

#include <curl/curl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace tessary {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// curl_global_init is not thread safe; a function-local static runs it exactly once.
CURLcode globalInit() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    return rc;
}

struct CurlEasy {
    CURL* h = curl_easy_init();
    ~CurlEasy() {
        if (h) curl_easy_cleanup(h);
    }
};

struct CurlList {
    curl_slist* list = nullptr;
    ~CurlList() { curl_slist_free_all(list); }
    bool append(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

struct CurlUrl {
    CURLU* u = curl_url();
    ~CurlUrl() { curl_url_cleanup(u); }
};

// State of one transfer, shared with curl's callbacks.
struct Transfer {
    HttpResponse response;
    std::size_t maxBodyBytes = 0;
    std::size_t maxErrorBodyBytes = 0;
    const Context* context = nullptr;
    bool readErrorBody = true;
    int blockStatus = 0;         // status of the header block being read
    bool blockHasLocation = false;
    bool finalHeaders = false;   // the final answer's header block has been read
    bool stoppedAtStatus = false;
};

// curl follows these when they carry a Location; any other status ends the exchange.
bool followedRedirect(int status, bool hasLocation) {
    return hasLocation && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

int statusOfLine(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    int status = 0;
    for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const size_t len = size * count;
    // Only the final answer's body reaches here, after its header block set blockStatus.
    const bool errorAnswer = t->blockStatus < 200 || t->blockStatus > 299;
    const size_t limit = errorAnswer ? std::min(t->maxBodyBytes, t->maxErrorBodyBytes) : t->maxBodyBytes;
    const size_t room = limit - std::min(limit, t->response.body.size());
    if (len <= room) {
        t->response.body.append(data, len);
        return len;
    }
    // Keep exactly the limit; returning less than len makes curl stop with CURLE_WRITE_ERROR.
    t->response.body.append(data, room);
    t->response.truncated = true;
    return 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const size_t len = size * count;
    std::string_view line(data, len);
    auto& headers = t->response.headers;
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (a redirect hop or an interim 1xx): only the final answer's headers count.
        headers.clear();
        t->blockStatus = statusOfLine(line);
        t->blockHasLocation = false;
        return len;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // An obsolete folded continuation of the previous header.
        if (!headers.empty()) {
            auto more = trim(line);
            if (!more.empty()) headers.back().second.append(" ").append(more);
        }
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {  // the blank line ending the block
        if (t->blockStatus < 200 || followedRedirect(t->blockStatus, t->blockHasLocation)) return len;
        t->finalHeaders = true;
        if (!t->readErrorBody && (t->blockStatus < 200 || t->blockStatus > 299)) {
            t->stoppedAtStatus = true;
            return 0;  // curl stops with CURLE_WRITE_ERROR before reading the body
        }
        return len;
    }
    headers.emplace_back(lowerCase(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    if (headers.back().first == "location") t->blockHasLocation = true;
    return len;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(userdata);
    return t->context && t->context->done() ? 1 : 0;
}

// A body at least this large grew through reallocations whose freed blocks the allocator would
// otherwise keep for the life of the process.
constexpr std::size_t trimAfterBodyBytes = std::size_t{1} << 20;

// Hands memory freed by a large transfer back to the system once the transfer's buffers are gone.
struct TrimAfterLargeTransfer {
    std::size_t bodyBytes = 0;
    ~TrimAfterLargeTransfer() {
#if defined(__GLIBC__)
        if (bodyBytes >= trimAfterBodyBytes) malloc_trim(0);
#endif
    }
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equalsIgnoreCase(key, name)) return value;
    return {};
}

struct HttpClient::Impl {
    std::chrono::milliseconds limit;
    CURLcode initResult = CURLE_OK;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
        static_cast<Impl*>(userptr)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* userptr) {
        static_cast<Impl*>(userptr)->locks[static_cast<size_t>(data)].unlock();
    }
};

HttpClient::HttpClient(std::chrono::milliseconds limit) : impl_(std::make_unique<Impl>()) {
    impl_->limit = limit;
    impl_->initResult = globalInit();
    if (impl_->initResult != CURLE_OK) return;
    impl_->share = curl_share_init();
    if (!impl_->share) return;
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
    if (impl_->share) curl_share_cleanup(impl_->share);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    const std::string what = request.method + " " + request.url;
    auto fail = [&](const std::string& message) { return Error(what + ": " + message); };

    if (impl_->initResult != CURLE_OK) return fail(curl_easy_strerror(impl_->initResult));
    if (!impl_->share) return fail("cannot create a curl share handle");
    if (request.method.empty()) return fail("empty method");
    if (request.context) {
        if (auto err = request.context->err()) return *err;
    }

    // curl would guess a scheme for "host/path"; an address without one is a mistake here.
    {
        CurlUrl parsed;
        if (!parsed.u) return fail("out of memory");
        CURLUcode rc = curl_url_set(parsed.u, CURLUPART_URL, request.url.c_str(), 0);
        if (rc != CURLUE_OK)
            return fail(std::string(curl_easy_strerror(CURLE_URL_MALFORMAT)) + " (" + curl_url_strerror(rc) + ")");
    }

    // The overall limit, shortened to the context's deadline when that comes first.
    using std::chrono::milliseconds;
    milliseconds timeout = impl_->limit.count() > 0 ? impl_->limit : milliseconds::zero();
    bool deadlineBound = false;
    if (request.context) {
        if (auto deadline = request.context->deadline()) {
            auto left = std::chrono::ceil<milliseconds>(*deadline - Context::Clock::now());
            if (left.count() <= 0) return deadlineExceededError();
            if (timeout.count() == 0 || left < timeout) {
                timeout = left;
                deadlineBound = true;
            }
        }
    }

    TrimAfterLargeTransfer trimmer;  // declared before the handle, so it runs after the handle's cleanup
    CurlEasy easy;
    if (!easy.h) return fail("cannot create a curl handle");
    CURL* h = easy.h;
    Transfer transfer;
    transfer.maxBodyBytes = request.maxBodyBytes;
    transfer.maxErrorBodyBytes = request.maxErrorBodyBytes;
    transfer.context = request.context;
    transfer.readErrorBody = request.readErrorBody;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    CurlList headers;
    bool listOk = true;
    for (const auto& [name, value] : request.headers) {
        // "Name:" would remove a header; "Name;" is curl's way to send one with an empty value.
        listOk &= headers.append(value.empty() ? name + ";" : name + ": " + value);
    }
    // Only what the caller asked for: no Expect: 100-continue and no Accept: */* of curl's own.
    if (!hasHeader(request.headers, "Expect")) listOk &= headers.append("Expect:");
    if (!hasHeader(request.headers, "Accept")) listOk &= headers.append("Accept:");

    const bool isPost = request.method == "POST";
    const bool sendsFields = request.body.has_value() || isPost;
    // POSTFIELDS makes curl add a form Content-Type; remove it unless the caller set one.
    if (sendsFields && !hasHeader(request.headers, "Content-Type")) listOk &= headers.append("Content-Type:");
    if (!listOk) return fail("out of memory");

    bool setOk = true;
    auto set = [&](CURLoption option, auto value) { setOk &= curl_easy_setopt(h, option, value) == CURLE_OK; };
    set(CURLOPT_SHARE, impl_->share);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PATH_AS_IS, 1L);  // "." and ".." segments are sent as written, as robots.txt judged them
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errorBuffer);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    set(CURLOPT_HTTPHEADER, headers.list);
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, &transfer);
    if (request.context) {
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &onProgress);
        set(CURLOPT_XFERINFODATA, &transfer);
    }
    // POST keeps curl's own POST handling, so a 301/302/303 turns it into a GET as browsers do.
    // Every other method with a body, or without one but not GET or HEAD, is sent as given. On a
    // redirect curl would drop the body of such a request but keep its method name (a PUT with no
    // body), so it keeps both.
    if (request.method == "HEAD" && !request.body) {
        set(CURLOPT_NOBODY, 1L);
    } else if (!isPost && (request.method != "GET" || request.body)) {
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.body) set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    }
    if (sendsFields) {
        static const char kEmpty[] = "";
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body ? request.body->size() : 0));
        set(CURLOPT_POSTFIELDS, request.body ? request.body->data() : kEmpty);
    }
    if (!setOk) return fail("cannot configure the curl handle");

    CURLcode rc = curl_easy_perform(h);
    trimmer.bodyBytes = transfer.response.body.size();
    const bool cutOnPurpose = rc == CURLE_WRITE_ERROR && (transfer.response.truncated || transfer.stoppedAtStatus);
    if (rc != CURLE_OK && !cutOnPurpose) {
        Error error = [&] {
            if (request.context) {
                if (auto err = request.context->err()) return *err;
            }
            if (rc == CURLE_OPERATION_TIMEDOUT && deadlineBound) return deadlineExceededError();
            std::string message = curl_easy_strerror(rc);
            if (errorBuffer[0]) message += std::string(" (") + errorBuffer + ")";
            return fail(message);
        }();
        if (!(request.keepStatusOnReadError && transfer.finalHeaders)) return error;
        transfer.response.readError = error.message();
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        transfer.response.finalUrl = effective;
    return std::move(transfer.response);
}

}  // namespace tessary
