// The outbound HTTP client (libcurl underneath). One instance is shared by every task of the
// agent; send() is thread safe. Only http and https are spoken, also on redirects (at most
// ten), certificates are always checked, gzip is offered ("Accept-Encoding: gzip") and decoded,
// the URL's path is sent exactly as given (no dot segments removed), and every request is
// bounded by the client's overall limit and by the caller's context.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/context.h"

namespace tessary {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;               // sent as given, in this order
    std::optional<std::string> body;   // none: no request body at all
    std::size_t maxBodyBytes = 64u << 20;  // the answer body is cut here, without error
    // The body of a final answer outside 200 to 299 is cut here when that comes first: the
    // transfer stops there, so an error answer costs no more memory than its caller keeps.
    std::size_t maxErrorBodyBytes = SIZE_MAX;
    const Context* context = nullptr;  // none: only the client's own limit applies
    // false: the body of a final answer outside 200 to 299 is not wanted, so the transfer stops
    // as soon as its status and headers are known and the response has an empty body.
    bool readErrorBody = true;
    // true: a body that cannot be read to its end once the final status has arrived gives the
    // response (status, headers, the bytes read) with readError set, instead of an error.
    bool keepStatusOnReadError = false;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;   // of the final answer; names in lower case
    std::string body;      // decoded, at most maxBodyBytes
    bool truncated = false;  // the body went on past maxBodyBytes
    std::string finalUrl;  // after redirects
    std::string readError;  // why the body is incomplete (only with keepStatusOnReadError)

    // The first header of that name (any letter case), or empty.
    std::string header(std::string_view name) const;
};

class HttpClient {
public:
    // limit: overall time for one request, covering connection, redirects and the body.
    explicit HttpClient(std::chrono::milliseconds limit);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Transport failures, a malformed URL and an exceeded limit are errors; any HTTP status is
    // a response. A canceled or expired context gives "context canceled" or "context deadline
    // exceeded" (kinds Canceled and DeadlineExceeded). After a large answer the memory its
    // transfer freed is handed back to the system.
    Result<HttpResponse> send(const HttpRequest& request) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessary
