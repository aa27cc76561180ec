// Digests through OpenSSL's EVP interface (libcrypto).
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "digest.h"

namespace zavtools {
namespace {

// Digest::create hands out an EvpDigest that owns one OpenSSL context for a single message: the
// constructor selects and starts the algorithm, update feeds bytes, finish returns the hex text,
// and a failing libcrypto call becomes a std::runtime_error.
const EVP_MD* evp_of(DigestKind kind) {
    switch (kind) {
        case DigestKind::Md5: return EVP_md5();
        case DigestKind::Sha1: return EVP_sha1();
        case DigestKind::Sha256: return EVP_sha256();
        case DigestKind::Sha512: return EVP_sha512();
    }
    // Reached only for a value outside the cases; the constructor turns the null into its
    // exception.
    return nullptr;
}

class EvpDigest final : public Digest {
public:
    explicit EvpDigest(DigestKind kind) : m_ctx(EVP_MD_CTX_new()) {
        const EVP_MD* md = evp_of(kind);
        if (!m_ctx || !md || EVP_DigestInit_ex(m_ctx, md, nullptr) != 1) {
            // The destructor does not run when a constructor throws, so the context is freed here;
            // a null one is accepted.
            EVP_MD_CTX_free(m_ctx);
            throw std::runtime_error(std::string("libcrypto cannot compute ") + digest_name(kind));
        }
    }
    ~EvpDigest() override { EVP_MD_CTX_free(m_ctx); }
    EvpDigest(const EvpDigest&) = delete;
    EvpDigest& operator=(const EvpDigest&) = delete;

    void update(const void* data, size_t len) override {
        if (EVP_DigestUpdate(m_ctx, data, len) != 1) throw std::runtime_error("EVP_DigestUpdate failed");
    }
    // Finalizes without starting the context again, so another message needs a new object.
    std::string finish() override {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(m_ctx, out, &n) != 1) throw std::runtime_error("EVP_DigestFinal_ex failed");
        // Only the first n bytes are filled, 32 for SHA-256.
        return to_hex(out, n);
    }

private:
    EVP_MD_CTX* m_ctx;
};

}  // namespace

std::unique_ptr<Digest> Digest::create(DigestKind kind) { return std::make_unique<EvpDigest>(kind); }

std::string crypto_library_text() { return OpenSSL_version(OPENSSL_VERSION); }

}  // namespace zavtools
