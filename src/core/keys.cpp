/*
 * Loads a node's Ed25519 private key from a PEM file. parsePrivate reads the file, firstPemBlock
 * turns its first decodable block into bytes, and those bytes are tried as PKCS#8 and then, at
 * exactly 64 bytes, as a raw key. The block's label plays no part in the choice.
 */
#include <optional>
#include <string_view>

#include "core/app.h"

namespace tessary {
namespace {

// The bytes of the first well-formed PEM block in text, whatever its type label.
std::optional<std::string> firstPemBlock(std::string_view text) {
    static constexpr std::string_view begin = "-----BEGIN ", end = "-----END ", dashes = "-----";
    for (std::size_t at = text.find(begin); at != std::string_view::npos; at = text.find(begin, at + 1)) {
        // When a delimiter or line break is missing from here to the end of the text, later blocks
        // lack it too, so the search ends instead of moving on.
        std::size_t labelEnd = text.find(dashes, at + begin.size());
        if (labelEnd == std::string_view::npos) return std::nullopt;
        std::size_t bodyStart = text.find('\n', labelEnd);
        if (bodyStart == std::string_view::npos) return std::nullopt;
        std::size_t bodyEnd = text.find(end, bodyStart);
        if (bodyEnd == std::string_view::npos) return std::nullopt;
        std::string base64;
        for (char c : text.substr(bodyStart, bodyEnd - bodyStart))
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64 += c;
        // Only a body that fails to decode sends the loop on to the next "-----BEGIN ".
        if (auto bytes = base64Decode(base64); bytes.ok()) return std::move(*bytes);
    }
    return std::nullopt;
}

}  // namespace

Result<Ed25519PrivateKey> parsePrivate(const std::string& path) {
    auto text = readFile(path);
    if (!text.ok()) return text.error();
    auto block = firstPemBlock(*text);
    if (!block) return Error("invalid node private key PEM");
    if (auto key = ed25519FromPkcs8(*block); key.ok()) return key;
    // Reached only when the PKCS#8 reading failed; that error is dropped in favour of the ones
    // below.
    if (block->size() == 64) {
        auto key = ed25519FromRaw(*block);
        if (!key.ok()) return key.error().wrap("unsupported Ed25519 private key");
        return key;
    }
    return Error("unsupported Ed25519 private key");
}

}  // namespace tessary
