/*
 * Wraps OpenSSL's EVP calls for hashing, random bytes, Base64 and Ed25519. Imported and generated
 * private keys pass through an EVP_PKEY and rawPair into one 64-byte layout, seed first and public
 * key second; signing and PKCS #8 export rebuild the EVP_PKEY from the seed half alone. Signer and
 * verifier copies share one parsed key, and each call makes its own digest context, so concurrent
 * calls share no changing state.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace tessary {
namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Result<Ed25519PrivateKey> rawPair(EVP_PKEY* pkey) {
    Ed25519PrivateKey key{};
    std::size_t seedLen = 32, pubLen = 32;
    // The lengths go in as buffer capacity and come back as bytes written, so both are checked
    // again after the calls.
    if (EVP_PKEY_get_raw_private_key(pkey, key.data(), &seedLen) != 1 ||
        EVP_PKEY_get_raw_public_key(pkey, key.data() + 32, &pubLen) != 1 || seedLen != 32 || pubLen != 32)
        return Error("not an Ed25519 key");
    return key;
}

// Reads exactly 32 bytes and lets OpenSSL derive the public key from them. The result is null on
// failure, which callers must check before use.
Pkey fromSeed(const std::uint8_t* seed) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
    Sha256Digest digest{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return digest;
}

struct Sha256Stream::State {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->md, EVP_sha256(), nullptr); }
// Defined here because unique_ptr needs the complete State to delete it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) { EVP_DigestUpdate(state_->md, bytes.data(), bytes.size()); }

Sha256Digest Sha256Stream::finish() {
    Sha256Digest digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->md, digest.data(), &len);
    return digest;
}

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
    return out;
}

std::string base64Encode(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. Four input bytes give 4 * 2 + 1 = 9, cut to 8 below.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(bytes), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Result<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return Error("illegal base64 data: length " + std::to_string(text.size()));
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(text), static_cast<int>(text.size()));
    if (n < 0) return Error("illegal base64 data");
    // EVP_DecodeBlock counts padding as zero bytes; drop them.
    std::size_t pad = 0;
    // For "TQ==" n is 3 and pad becomes 2, which leaves the one byte "M".
    for (auto it = text.rbegin(); it != text.rend() && *it == '=' && pad < 2; ++it) ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

Result<Ed25519PrivateKey> ed25519FromPkcs8(std::string_view der) {
    // d2i_AutoPrivateKey advances the pointer it is given, so it gets a local one.
    const unsigned char* p = bytesOf(der);
    Pkey pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    if (!pkey) return Error("not a PKCS #8 private key");
    // The parser accepts other key types too, such as RSA, so the type is checked separately and
    // gets its own error.
    if (EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) return Error("not an Ed25519 key");
    return rawPair(pkey.get());
}

Result<Ed25519PrivateKey> ed25519FromRaw(std::string_view raw64) {
    if (raw64.size() != 64) return Error("an Ed25519 private key has 64 bytes, not " + std::to_string(raw64.size()));
    Pkey pkey = fromSeed(bytesOf(raw64));
    if (!pkey) return Error("not an Ed25519 key");
    auto pair = rawPair(pkey.get());
    if (!pair.ok()) return pair;
    // Only the seed went into pkey, so pair holds a freshly derived public half to compare with
    // the caller's. Ed25519Signer::create copies that half unchecked and relies on the match.
    if (!std::equal(pair->begin() + 32, pair->end(), bytesOf(raw64) + 32))
        return Error("the public half of the Ed25519 private key does not match its seed");
    return pair;
}

Ed25519PrivateKey ed25519Generate() {
    std::uint8_t seed[32];
    RAND_bytes(seed, sizeof seed);
    // The temporary Pkey lives until the end of the full expression, so the pointer stays valid
    // throughout rawPair.
    return *rawPair(fromSeed(seed).get());
}

std::string ed25519ToPkcs8(const Ed25519PrivateKey& key) {
    Pkey pkey = fromSeed(key.data());
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, and it must be released with
    // OPENSSL_free once copied.
    int n = i2d_PrivateKey(pkey.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(n, 0)));
    OPENSSL_free(der);
    return out;
}

struct Ed25519Verifier::Key {
    Pkey pkey;
    Ed25519PublicKey publicKey{};
};

Ed25519Verifier::Ed25519Verifier(const Ed25519PublicKey& key) {
    auto k = std::make_shared<Key>();
    // If OpenSSL refuses the key, pkey stays null and verify returns false for every signature,
    // while publicKey() still returns the bytes given.
    k->pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    k->publicKey = key;
    key_ = std::move(k);
}

bool Ed25519Verifier::verify(std::string_view message, std::string_view signature) const {
    if (!key_->pkey) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument must be null and the message goes in
    // whole, in one call. Comparing with 1 matters because errors can be negative, which would
    // count as true.
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key_->pkey.get()) == 1 &&
              EVP_DigestVerify(ctx, bytesOf(signature), signature.size(), bytesOf(message), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

const Ed25519PublicKey& Ed25519Verifier::publicKey() const { return key_->publicKey; }

bool ed25519Verify(const Ed25519PublicKey& key, std::string_view message, std::string_view signature) {
    // Parses the key on every call; a key used repeatedly is better kept in an Ed25519Verifier.
    return Ed25519Verifier(key).verify(message, signature);
}

struct Ed25519Signer::Key {
    Pkey pkey;
    Ed25519PublicKey publicKey{};
};

Result<Ed25519Signer> Ed25519Signer::create(const Ed25519PrivateKey& key) {
    auto k = std::make_shared<Key>();
    k->pkey = fromSeed(key.data());
    if (!k->pkey) return Error("not an Ed25519 key");
    std::copy(key.begin() + 32, key.end(), k->publicKey.begin());
    return Ed25519Signer(std::move(k));
}

std::string Ed25519Signer::sign(std::string_view message) const {
    std::string signature(64, '\0');
    // Passed as the buffer's capacity; EVP_DigestSign overwrites it with the length written.
    std::size_t len = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey.get());
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &len, bytesOf(message), message.size());
    EVP_MD_CTX_free(ctx);
    return signature;
}

Ed25519PublicKey Ed25519Signer::publicKey() const { return key_->publicKey; }

}  // namespace tessary
