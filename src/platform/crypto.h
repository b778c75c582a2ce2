// SHA-256, Base64 and Ed25519 (pure Ed25519 of RFC 8032) on OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessary {

using Sha256Digest = std::array<std::uint8_t, 32>;
// The 32-byte seed followed by the 32-byte public key.
using Ed25519PrivateKey = std::array<std::uint8_t, 64>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// SHA-256 of bytes that arrive in pieces; not thread safe.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::string_view bytes);
    // The digest of everything given so far; the stream takes no more bytes afterwards.
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// n bytes from the system's cryptographic random source.
std::string randomBytes(std::size_t n);

// Standard alphabet with "=" padding.
std::string base64Encode(std::string_view bytes);
// Standard alphabet; white space is not allowed; padding is required.
Result<std::string> base64Decode(std::string_view text);

// The key of a DER PKCS #8 structure, when it holds an Ed25519 key. Errors: "not a PKCS #8
// private key", "not an Ed25519 key".
Result<Ed25519PrivateKey> ed25519FromPkcs8(std::string_view der);
// A seed and public key pair, refused when the public half does not belong to the seed.
Result<Ed25519PrivateKey> ed25519FromRaw(std::string_view raw64);
// A fresh key pair, and its DER PKCS #8 form.
Ed25519PrivateKey ed25519Generate();
std::string ed25519ToPkcs8(const Ed25519PrivateKey& key);

bool ed25519Verify(const Ed25519PublicKey& key, std::string_view message, std::string_view signature);

// Verifies with one prepared public key, so a key checked many times is decoded once; thread
// safe, cheap to copy.
class Ed25519Verifier {
public:
    // An empty verifier, refusing every signature, when the key is not a valid point.
    explicit Ed25519Verifier(const Ed25519PublicKey& key);
    bool verify(std::string_view message, std::string_view signature) const;
    const Ed25519PublicKey& publicKey() const;

private:
    struct Key;
    std::shared_ptr<const Key> key_;
};

// Signs with one prepared key; thread safe, cheap to copy.
class Ed25519Signer {
public:
    static Result<Ed25519Signer> create(const Ed25519PrivateKey& key);
    // The 64-byte signature; the same message always gives the same signature.
    std::string sign(std::string_view message) const;
    Ed25519PublicKey publicKey() const;

private:
    struct Key;
    explicit Ed25519Signer(std::shared_ptr<Key> key) : key_(std::move(key)) {}
    std::shared_ptr<Key> key_;
};

}  // namespace tessary
