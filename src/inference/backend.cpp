#include "inference/backend.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/text.h"
#include "json/record.h"

namespace tessary {
namespace {

// ---- URLs ----
// The generic URL syntax with the usual lenient reading: a scheme is optional, a reference
// without "//" after its scheme is opaque, the path is kept decoded and escaped again when the
// URL is written, so "/a%2Fb" and "/a/b" end up the same.

enum class Part { host, path, fragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool mustEscape(unsigned char c, Part part) {
    if (isAlnum(c)) return false;
    if (part == Part::host && std::string_view("!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos)
        return false;
    switch (c) {
        case '-': case '_': case '.': case '~':
            return false;
        case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
            if (part == Part::path) return c == '?';
            if (part == Part::fragment) return false;
            break;
        default:
            break;
    }
    if (part == Part::fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
    return true;
}

std::string escape(std::string_view s, Part part) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (!mustEscape(c, part)) {
            out += ch;
            continue;
        }
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Decodes %XX escapes. Fails on a broken escape and, in a host, on a character that cannot
// stand there or an escaped ASCII byte other than "%25".
std::optional<std::string> unescape(std::string_view s, Part part) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            if (part == Part::host && hi < 8 && s.substr(i, 3) != "%25") return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            continue;
        }
        if (part == Part::host && c < 0x80 && mustEscape(c, part)) return std::nullopt;
        out += static_cast<char>(c);
    }
    return out;
}

// Whether s may stand in a fragment as it is.
bool validlyEscaped(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (std::string_view("!$&'()*+,;=:@[]%").find(ch) != std::string_view::npos) continue;
        if (mustEscape(c, Part::fragment)) return false;
    }
    return true;
}

bool validOptionalPort(std::string_view colonPort) {
    if (colonPort.empty()) return true;
    if (colonPort[0] != ':') return false;
    return std::all_of(colonPort.begin() + 1, colonPort.end(), [](char c) { return isDigit(static_cast<unsigned char>(c)); });
}

bool validUserinfo(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return isAlnum(static_cast<unsigned char>(c)) ||
               std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
    });
}

struct URL {
    std::string scheme;  // lower case; empty in a relative reference
    std::string opaque;  // what follows "scheme:" when no "/" does
    bool omitHost = false;
    bool hasUserinfo = false;
    std::string userinfo;  // as written
    std::string host;      // decoded, port included
    std::string path;      // decoded
    std::string rawFragment;
    std::string fragment;  // decoded

    std::string text() const {
        std::string out;
        if (!scheme.empty()) out += scheme + ":";
        if (!opaque.empty()) {
            out += opaque;
        } else {
            if ((!scheme.empty() || !host.empty() || hasUserinfo) && !(omitHost && host.empty() && !hasUserinfo)) {
                if (!host.empty() || !path.empty() || hasUserinfo) out += "//";
                if (hasUserinfo) out += userinfo + "@";
                out += escape(host, Part::host);
            }
            std::string escapedPath = escape(path, Part::path);
            if (!escapedPath.empty() && escapedPath[0] != '/' && !host.empty()) out += '/';
            if (out.empty()) {
                // A first segment holding ":" would read as a scheme.
                auto slash = escapedPath.find('/');
                if (escapedPath.substr(0, slash).find(':') != std::string::npos) out += "./";
            }
            out += escapedPath;
        }
        if (!fragment.empty()) {
            out += '#';
            out += validlyEscaped(rawFragment) && unescape(rawFragment, Part::fragment) == fragment
                       ? rawFragment
                       : escape(fragment, Part::fragment);
        }
        return out;
    }
};

std::optional<URL> parseURL(std::string_view text) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    URL u;
    std::string_view rest = text;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        u.rawFragment = rest.substr(hash + 1);
        auto decoded = unescape(u.rawFragment, Part::fragment);
        if (!decoded) return std::nullopt;
        u.fragment = *decoded;
        rest = rest.substr(0, hash);
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
        auto c = static_cast<unsigned char>(rest[i]);
        if (isAlpha(c)) continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return std::nullopt;  // no scheme before the colon
            u.scheme = toLowerASCII(rest.substr(0, i));
            rest = rest.substr(i + 1);
        }
        break;
    }
    rest = rest.substr(0, rest.find('?'));  // the query plays no part here

    if (!rest.empty() && rest[0] != '/' && !u.scheme.empty()) {
        u.opaque = rest;
        return u;
    }
    if (u.scheme.empty()) {
        auto segment = rest.substr(0, rest.find('/'));
        if (segment.find(':') != std::string_view::npos) return std::nullopt;
    }
    if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        std::string_view host = authority;
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            if (!validUserinfo(userinfo) || !unescape(userinfo, Part::path)) return std::nullopt;
            u.hasUserinfo = true;
            u.userinfo = userinfo;
            host = authority.substr(at + 1);
        }
        if (!host.empty() && host[0] == '[') {
            auto close = host.rfind(']');
            if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return std::nullopt;
        } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
            if (!validOptionalPort(host.substr(colon))) return std::nullopt;
        }
        auto decodedHost = unescape(host, Part::host);
        if (!decodedHost) return std::nullopt;
        u.host = *decodedHost;
    } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
        u.omitHost = true;
    }
    auto path = unescape(rest, Part::path);
    if (!path) return std::nullopt;
    u.path = *path;
    return u;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void removeSuffix(std::string& s, std::string_view suffix) {
    if (endsWith(s, suffix)) s.resize(s.size() - suffix.size());
}

// ---- model lists ----

struct ModelEntry {
    std::string id;
    template <class V> void fields(V& v) { v("id", id); }
};

struct ModelList {
    std::vector<ModelEntry> data;
    template <class V> void fields(V& v) { v("data", data); }
};

// The first advertised model, trimmed; empty when the answer names none.
std::string firstModel(const std::string& body) {
    ModelList list;
    (void)json::decode(body, list);  // members of the wrong type only leave their fields empty
    return list.data.empty() ? std::string() : trimSpace(list.data.front().id);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string modelsURL(std::string_view url) {
    auto parsed = parseURL(trimSpace(url));
    if (!parsed) return {};
    std::string path = parsed->path;
    removeSuffix(path, "/");
    removeSuffix(path, "/chat/completions");
    removeSuffix(path, "/completions");
    removeSuffix(path, "/");
    parsed->path = path + "/models";
    return parsed->text();
}

InferenceProbeResult probeInferenceBackend(App& app, const Context& ctx) {
    bool enabled;
    std::string configuredURL, configuredModel, apiKey;
    {
        std::shared_lock lock(app.mu);
        enabled = app.config.inference_enabled;
        configuredURL = trimSpace(app.config.inference_backend_url);
        configuredModel = trimSpace(app.config.inference_model);
        apiKey = trimSpace(app.config.inference_backend_api_key);
    }
    InferenceProbeResult result;
    if (!enabled) {
        result.error = "inference worker disabled";
        return result;
    }

    std::vector<std::string> candidates;
    auto addCandidate = [&](const std::string& url) {
        if (!url.empty() && std::find(candidates.begin(), candidates.end(), url) == candidates.end())
            candidates.push_back(url);
    };
    addCandidate(configuredURL);
    for (const auto& url : app.endpoints.inferenceProbes) addCandidate(url);

    std::vector<std::string> failures;
    for (const auto& candidate : candidates) {
        std::string listURL = modelsURL(candidate);
        if (listURL.empty()) continue;
        HttpRequest request;
        request.url = listURL;
        request.maxBodyBytes = modelListLimit;
        request.context = &ctx;
        if (!apiKey.empty() && candidate == configuredURL)
            request.headers.emplace_back("Authorization", "Bearer " + apiKey);
        auto response = app.client->send(request);
        if (!response.ok()) {
            failures.push_back(candidate + ": " + response.error().message());
            continue;
        }
        if (response->status < 200 || response->status > 299) {
            failures.push_back(candidate + ": HTTP " + std::to_string(response->status));
            continue;
        }
        std::string model = configuredModel.empty() ? firstModel(response->body) : configuredModel;
        if (model.empty()) {
            failures.push_back(candidate + ": no model advertised");
            continue;
        }
        if (configuredURL.empty() || configuredModel.empty()) {
            {
                std::unique_lock lock(app.mu);
                if (trimSpace(app.config.inference_backend_url).empty()) app.config.inference_backend_url = candidate;
                if (trimSpace(app.config.inference_model).empty()) app.config.inference_model = model;
                app.config.updated_at = now();
            }
            (void)app.save();  // the server found still serves this tick
        }
        result.ready = true;
        result.backendURL = candidate;
        result.backendModel = model;
        return result;
    }
    result.error = join(failures, "; ");
    return result;
}

}  // namespace tessary
